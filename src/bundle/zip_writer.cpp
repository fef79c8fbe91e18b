#include "bundle/zip_writer.h"

#include <errno.h>
#include <minizip/zip.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace wd::bundle {

namespace {

constexpr uLong kUTF8NameFlag = 0x800;
constexpr uLong kCreatorUnix = 3;
constexpr uLong kDOSReadOnly = 0x01;
constexpr uLong kDOSDirectory = 0x10;
// 1980-01-01 00:00:00, the earliest MS-DOS time: what an entry without a time carries.
constexpr uLong kNoDOSTime = (1u << 5 | 1u) << 16;

// minizip's file functions over a descriptor we opened ourselves, so the archive file can be
// created exclusively and owner-only, and so write errors are seen.
struct FdStream {
  int fd;
  int err = 0;
};

voidpf FdOpen(voidpf opaque, const void*, int) { return opaque; }

uLong FdRead(voidpf, voidpf stream, void*, uLong) {
  static_cast<FdStream*>(stream)->err = EBADF;  // the archive is written, never read
  return 0;
}

uLong FdWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<FdStream*>(stream);
  const char* p = static_cast<const char*>(buf);
  uLong done = 0;
  while (done < size) {
    ssize_t n = ::write(s->fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      s->err = errno;
      break;
    }
    done += static_cast<uLong>(n);
  }
  return done;
}

ZPOS64_T FdTell(voidpf, voidpf stream) {
  auto* s = static_cast<FdStream*>(stream);
  off_t pos = ::lseek(s->fd, 0, SEEK_CUR);
  if (pos < 0) {
    s->err = errno;
    return static_cast<ZPOS64_T>(-1);
  }
  return static_cast<ZPOS64_T>(pos);
}

long FdSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<FdStream*>(stream);
  int whence = origin == ZLIB_FILEFUNC_SEEK_CUR   ? SEEK_CUR
               : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                  : SEEK_SET;
  if (::lseek(s->fd, static_cast<off_t>(offset), whence) < 0) {
    s->err = errno;
    return -1;
  }
  return 0;
}

int FdClose(voidpf, voidpf) { return 0; }
int FdError(voidpf, voidpf stream) { return static_cast<FdStream*>(stream)->err; }

uLong DOSTime(time_t t) {
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return kNoDOSTime;
  int year = tm.tm_year + 1900;
  if (year < 1980) return kNoDOSTime;
  if (year > 2107) return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  return (static_cast<uLong>(year - 1980) << 25) | (static_cast<uLong>(tm.tm_mon + 1) << 21) |
         (static_cast<uLong>(tm.tm_mday) << 16) | (static_cast<uLong>(tm.tm_hour) << 11) |
         (static_cast<uLong>(tm.tm_min) << 5) | static_cast<uLong>(tm.tm_sec / 2);
}

Error ZipError(const char* what, int code) {
  return Error::New(std::string("zip: ") + what + " (code " + std::to_string(code) + ")");
}

}  // namespace

struct ZipWriter::Impl {
  FdStream stream;
  zipFile zf = nullptr;
  bool inEntry = false;
  bool entryZip64 = false;
  std::uint64_t entryBytes = 0;

  Status Open(const std::string& name, const zip_fileinfo& info, int method, int level,
              bool zip64, const void* extra, uInt extraSize) {
    uLong madeBy = kCreatorUnix << 8 | (zip64 ? 45 : 20);
    int rc = zipOpenNewFileInZip4_64(zf, name.c_str(), &info, extra, extraSize, extra, extraSize,
                                     nullptr, method, level, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                     Z_DEFAULT_STRATEGY, nullptr, 0, madeBy, kUTF8NameFlag,
                                     zip64 ? 1 : 0);
    if (rc != ZIP_OK) return Fail(ZipError("open entry", rc));
    inEntry = true;
    entryZip64 = zip64;
    entryBytes = 0;
    return Ok();
  }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ZipWriter::~ZipWriter() { (void)Close(); }

Result<std::unique_ptr<ZipWriter>> ZipWriter::Open(int fd) {
  auto impl = std::make_unique<Impl>();
  impl->stream.fd = fd;
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = FdOpen;
  funcs.zread_file = FdRead;
  funcs.zwrite_file = FdWrite;
  funcs.ztell64_file = FdTell;
  funcs.zseek64_file = FdSeek;
  funcs.zclose_file = FdClose;
  funcs.zerror_file = FdError;
  funcs.opaque = &impl->stream;
  impl->zf = zipOpen2_64("bundle", APPEND_STATUS_CREATE, nullptr, &funcs);
  if (impl->zf == nullptr) return Fail(ZipError("open archive", impl->stream.err));
  return std::unique_ptr<ZipWriter>(new ZipWriter(std::move(impl)));
}

Status ZipWriter::AddFolder(const std::string& name) {
  if (!impl_->zf || impl_->inEntry) return Fail(ZipError("archive not ready", 0));
  zip_fileinfo info{};
  info.dosDate = kNoDOSTime;
  info.external_fa = static_cast<uLong>(S_IFDIR | 0755) << 16 | kDOSDirectory;
  if (auto st = impl_->Open(name, info, 0, 0, false, nullptr, 0); !st) return st;
  return EndFile();
}

Status ZipWriter::BeginFile(const std::string& name, const struct stat& st) {
  if (!impl_->zf || impl_->inEntry) return Fail(ZipError("archive not ready", 0));
  zip_fileinfo info{};
  info.dosDate = DOSTime(st.st_mtime);
  info.external_fa = static_cast<uLong>(S_IFREG | (st.st_mode & 07777)) << 16;
  if ((st.st_mode & S_IWUSR) == 0) info.external_fa |= kDOSReadOnly;

  // The extended timestamp field keeps the exact modification time in UTC.
  unsigned char extra[9];
  uInt extraSize = 0;
  if (st.st_mtime >= 0 && st.st_mtime <= 0xFFFFFFFF) {
    auto t = static_cast<std::uint32_t>(st.st_mtime);
    const unsigned char field[9] = {0x55, 0x54, 5, 0, 1, static_cast<unsigned char>(t),
                                    static_cast<unsigned char>(t >> 8),
                                    static_cast<unsigned char>(t >> 16),
                                    static_cast<unsigned char>(t >> 24)};
    std::memcpy(extra, field, sizeof field);
    extraSize = sizeof field;
  }
  bool zip64 = static_cast<std::uint64_t>(st.st_size) >= kZip64Threshold;
  return impl_->Open(name, info, Z_DEFLATED, Z_DEFAULT_COMPRESSION, zip64,
                     extraSize ? extra : nullptr, extraSize);
}

Status ZipWriter::Write(std::span<const std::uint8_t> data) {
  if (!impl_->inEntry) return Fail(ZipError("no open entry", 0));
  impl_->entryBytes += data.size();
  // An entry started without ZIP64 headers cannot describe 4 GiB; a file that grew that far
  // while being packed is refused rather than written with truncated sizes.
  if (!impl_->entryZip64 && impl_->entryBytes >= kZip64Threshold) {
    return Fail(ZipError("file grew past its recorded size", 0));
  }
  while (!data.empty()) {
    auto n = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30));
    int rc = zipWriteInFileInZip(impl_->zf, data.data(), n);
    if (rc != ZIP_OK) return Fail(ZipError("write entry data", rc));
    data = data.subspan(n);
  }
  return Ok();
}

Status ZipWriter::EndFile() {
  if (!impl_->inEntry) return Fail(ZipError("no open entry", 0));
  impl_->inEntry = false;
  int rc = zipCloseFileInZip(impl_->zf);
  if (rc != ZIP_OK) return Fail(ZipError("close entry", rc));
  return Ok();
}

Status ZipWriter::Close() {
  if (!impl_ || !impl_->zf) return Ok();
  zipFile zf = impl_->zf;
  impl_->zf = nullptr;
  if (impl_->inEntry) {
    impl_->inEntry = false;
    (void)zipCloseFileInZip(zf);
  }
  int rc = zipClose(zf, nullptr);
  if (rc != ZIP_OK || impl_->stream.err != 0) return Fail(ZipError("close archive", rc));
  return Ok();
}

}  // namespace wd::bundle
