/*
 * Writes zip archives with minizip, routing all output through file functions that write to a
 * descriptor the caller owns. FdStream holds that descriptor, the latest error and a rolling copy
 * of the last bytes written. Impl tracks the one entry that may be open and counts entries. Calls
 * go Open, then per entry either AddFolder or BeginFile, Write calls and EndFile, then Close.
 * After zipClose, Close uses the copied tail to patch or add ZIP64 end records when there are
 * 65535 entries or more.
 */
#include "bundle/zip_writer.h"

#include <errno.h>
#include <minizip/zip.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace wd::bundle {

namespace {

// General-purpose bit 11: the entry name is UTF-8.
constexpr uLong kUTF8NameFlag = 0x800;
// Host system code that goes in the high byte of "version made by".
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
  std::uint64_t pos = 0;
  // The last bytes written, when they were written in sequence, and the offset just after them:
  // lets Close look at the end-of-central-directory records without reading the file back.
  std::vector<std::uint8_t> tail;
  std::uint64_t tailEnd = 0;

  // A write that does not start where the kept bytes ended, for example after a seek back,
  // restarts the tail. This keeps the tail one run of contiguous bytes ending at tailEnd.
  void Wrote(const char* p, std::size_t n) {
    if (pos != tailEnd) tail.clear();
    tail.insert(tail.end(), p, p + n);
    if (tail.size() > kTailKeep) tail.erase(tail.begin(), tail.end() - kTailKeep);
    pos += n;
    tailEnd = pos;
  }
  static constexpr std::size_t kTailKeep = 128;
};

// The FdStream passed as opaque becomes minizip's stream handle, so the file name minizip passes
// is ignored.
voidpf FdOpen(voidpf opaque, const void*, int) { return opaque; }

uLong FdRead(voidpf, voidpf stream, void*, uLong) {
  static_cast<FdStream*>(stream)->err = EBADF;  // the archive is written, never read
  return 0;
}

// Loops over short writes and retries on EINTR. On any other error it records errno and returns
// fewer bytes than asked for.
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
    s->Wrote(p + done, static_cast<std::size_t>(n));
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
  // pos is updated so the next Wrote can tell whether it continues the tail.
  s->pos = static_cast<std::uint64_t>(pos);
  return static_cast<ZPOS64_T>(pos);
}

long FdSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<FdStream*>(stream);
  int whence = origin == ZLIB_FILEFUNC_SEEK_CUR   ? SEEK_CUR
               : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                  : SEEK_SET;
  off_t pos = ::lseek(s->fd, static_cast<off_t>(offset), whence);
  if (pos < 0) {
    s->err = errno;
    return -1;
  }
  s->pos = static_cast<std::uint64_t>(pos);
  return 0;
}

// Does nothing, because the descriptor stays the caller's.
int FdClose(voidpf, voidpf) { return 0; }
int FdError(voidpf, voidpf stream) { return static_cast<FdStream*>(stream)->err; }

// Packs local time as year-1980 in bits 25-31, month in 21-24, day in 16-20, hour in 11-15, minute
// in 5-10 and seconds/2 in 0-4. For example, 45 seconds is stored as 22.
uLong DOSTime(time_t t) {
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return kNoDOSTime;
  int year = tm.tm_year + 1900;
  if (year < 1980) return kNoDOSTime;
  // Later years clamp to the largest value the format holds: year field 127, the last day of
  // December, 23:59:58.
  if (year > 2107) return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
  return (static_cast<uLong>(year - 1980) << 25) | (static_cast<uLong>(tm.tm_mon + 1) << 21) |
         (static_cast<uLong>(tm.tm_mday) << 16) | (static_cast<uLong>(tm.tm_hour) << 11) |
         (static_cast<uLong>(tm.tm_min) << 5) | static_cast<uLong>(tm.tm_sec / 2);
}

std::uint64_t GetLE(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void PutLE(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// pwrite writes at an absolute offset without moving the descriptor's position. Short writes are
// continued.
bool PWriteAll(int fd, const std::vector<std::uint8_t>& data, std::uint64_t at) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                         static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr std::uint32_t kEOCDSig = 0x06054b50;
constexpr std::uint32_t kZip64EOCDSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::size_t kEOCDSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EOCDSize = 56;

// minizip writes at most 65535 as the entry count and adds no ZIP64 end records for a larger
// count alone, which readers that trust the count (Info-ZIP's unzip) reject. With more
// entries, make sure ZIP64 end records with the true count close the archive.
bool FixEntryCount(FdStream& s, std::uint64_t entries) {
  // 0xFFFF itself goes on, because in the EOCD that value tells readers to look for ZIP64 records.
  if (entries < 0xFFFF) return true;
  const off_t end = ::lseek(s.fd, 0, SEEK_END);
  // The tail can be trusted only if it ends at the file's end and holds at least a whole EOCD. The
  // EOCD is then the last 22 bytes, since zipClose was given no comment.
  if (end < 0 || s.tailEnd != static_cast<std::uint64_t>(end) || s.tail.size() < kEOCDSize) {
    return false;
  }
  const std::uint8_t* eocd = s.tail.data() + s.tail.size() - kEOCDSize;
  if (GetLE(eocd, 4) != kEOCDSig) return false;
  const std::uint64_t eocdAt = static_cast<std::uint64_t>(end) - kEOCDSize;

  const std::size_t z64Tail = kEOCDSize + kZip64LocatorSize + kZip64EOCDSize;
  if (s.tail.size() >= z64Tail &&
      GetLE(s.tail.data() + s.tail.size() - kEOCDSize - kZip64LocatorSize, 4) ==
          kZip64LocatorSig) {
    // ZIP64 end records are there; their counts must be the true ones.
    const std::uint8_t* rec = s.tail.data() + s.tail.size() - z64Tail;
    if (GetLE(rec, 4) != kZip64EOCDSig) return false;
    // Offsets 24 and 32 of the ZIP64 end record hold the entry counts for this disk and in total.
    if (GetLE(rec + 24, 8) == entries && GetLE(rec + 32, 8) == entries) return true;
    std::vector<std::uint8_t> counts;
    PutLE(counts, entries, 8);
    PutLE(counts, entries, 8);
    return PWriteAll(s.fd, counts, static_cast<std::uint64_t>(end) - z64Tail + 24);
  }

  const std::uint64_t cdSize = GetLE(eocd + 12, 4);
  const std::uint64_t cdOffset = GetLE(eocd + 16, 4);
  // Without its own ZIP64 records, the archive's central directory size and offset must still fit
  // 32 bits to be copied.
  if (cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) return false;
  std::vector<std::uint8_t> out;
  PutLE(out, kZip64EOCDSig, 4);
  // The size field counts the bytes after its own first 12, so 56 - 12 = 44.
  PutLE(out, kZip64EOCDSize - 12, 8);
  PutLE(out, kCreatorUnix << 8 | 45, 2);
  PutLE(out, 45, 2);
  PutLE(out, 0, 4);
  PutLE(out, 0, 4);
  PutLE(out, entries, 8);
  PutLE(out, entries, 8);
  PutLE(out, cdSize, 8);
  PutLE(out, cdOffset, 8);
  PutLE(out, kZip64LocatorSig, 4);
  PutLE(out, 0, 4);
  // The locator points at eocdAt because the new ZIP64 record is written where the old EOCD began.
  // That record is followed by the locator and a fresh EOCD, so the file grows by 76 bytes.
  PutLE(out, eocdAt, 8);
  PutLE(out, 1, 4);
  PutLE(out, kEOCDSig, 4);
  PutLE(out, 0, 4);
  // 0xFFFF in both count fields sends readers to the ZIP64 record for the true count.
  PutLE(out, 0xFFFF, 2);
  PutLE(out, 0xFFFF, 2);
  PutLE(out, cdSize, 4);
  PutLE(out, cdOffset, 4);
  PutLE(out, 0, 2);
  return PWriteAll(s.fd, out, eocdAt);
}

Error ZipError(const char* what, int code) {
  return Error::New(std::string("zip: ") + what + " (code " + std::to_string(code) + ")");
}

}  // namespace

// entries counts every entry minizip accepted, folders included. entryBytes is the uncompressed
// data passed to Write for the open entry.
struct ZipWriter::Impl {
  FdStream stream;
  zipFile zf = nullptr;
  bool inEntry = false;
  bool entryZip64 = false;
  std::uint64_t entries = 0;
  std::uint64_t entryBytes = 0;

  Status Open(const std::string& name, const zip_fileinfo& info, int method, int level,
              bool zip64, const void* extra, uInt extraSize) {
    // Version 4.5 is the ZIP64 level and 2.0 is plain deflate. The host code sits in the high
    // byte.
    uLong madeBy = kCreatorUnix << 8 | (zip64 ? 45 : 20);
    // The same extra field goes in both the local and the central header. -MAX_WBITS asks for raw
    // deflate, as zip entries hold.
    int rc = zipOpenNewFileInZip4_64(zf, name.c_str(), &info, extra, extraSize, extra, extraSize,
                                     nullptr, method, level, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                     Z_DEFAULT_STRATEGY, nullptr, 0, madeBy, kUTF8NameFlag,
                                     zip64 ? 1 : 0);
    if (rc != ZIP_OK) return Fail(ZipError("open entry", rc));
    inEntry = true;
    // Counted only after minizip accepted the entry, so a refused entry does not count toward the
    // ZIP64 patch.
    ++entries;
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
  // The FdStream lives inside the heap-allocated Impl, so this pointer stays valid after the
  // unique_ptr moves into the ZipWriter.
  funcs.opaque = &impl->stream;
  impl->zf = zipOpen2_64("bundle", APPEND_STATUS_CREATE, nullptr, &funcs);
  // stream.err may be 0 here if minizip failed without a write error.
  if (impl->zf == nullptr) return Fail(ZipError("open archive", impl->stream.err));
  return std::unique_ptr<ZipWriter>(new ZipWriter(std::move(impl)));
}

Status ZipWriter::AddFolder(const std::string& name) {
  if (!impl_->zf || impl_->inEntry) return Fail(ZipError("archive not ready", 0));
  zip_fileinfo info{};
  info.dosDate = kNoDOSTime;
  // Unix type and mode go in the high 16 bits of the external attributes, and the MS-DOS
  // attributes in the low byte.
  info.external_fa = static_cast<uLong>(S_IFDIR | 0755) << 16 | kDOSDirectory;
  if (auto st = impl_->Open(name, info, 0, 0, false, nullptr, 0); !st) return st;
  return EndFile();
}

Status ZipWriter::BeginFile(const std::string& name, const struct stat& st) {
  if (!impl_->zf || impl_->inEntry) return Fail(ZipError("archive not ready", 0));
  zip_fileinfo info{};
  info.dosDate = DOSTime(st.st_mtime);
  // The Unix permission bits, including setuid, setgid and sticky, are kept. The file type is
  // always regular.
  info.external_fa = static_cast<uLong>(S_IFREG | (st.st_mode & 07777)) << 16;
  if ((st.st_mode & S_IWUSR) == 0) info.external_fa |= kDOSReadOnly;

  // The extended timestamp field keeps the exact modification time in UTC.
  unsigned char extra[9];
  uInt extraSize = 0;
  if (st.st_mtime >= 0 && st.st_mtime <= 0xFFFFFFFF) {
    auto t = static_cast<std::uint32_t>(st.st_mtime);
    // Header ID 0x5455 (bytes 55 54), 5 data bytes, flag 1 meaning only the modification time
    // follows, as 4 little-endian bytes. Times below 0 or beyond 32 bits get no field.
    const unsigned char field[9] = {0x55, 0x54, 5, 0, 1, static_cast<unsigned char>(t),
                                    static_cast<unsigned char>(t >> 8),
                                    static_cast<unsigned char>(t >> 16),
                                    static_cast<unsigned char>(t >> 24)};
    std::memcpy(extra, field, sizeof field);
    extraSize = sizeof field;
  }
  // The choice is made once from st_size. Write enforces it if the file grows.
  bool zip64 = static_cast<std::uint64_t>(st.st_size) >= kZip64Threshold;
  return impl_->Open(name, info, Z_DEFLATED, Z_DEFAULT_COMPRESSION, zip64,
                     extraSize ? extra : nullptr, extraSize);
}

Status ZipWriter::Write(std::span<const std::uint8_t> data) {
  if (!impl_->inEntry) return Fail(ZipError("no open entry", 0));
  // Counted before the check, so the chunk that crosses the threshold is itself refused.
  impl_->entryBytes += data.size();
  // An entry started without ZIP64 headers cannot describe 4 GiB; a file that grew that far
  // while being packed is refused rather than written with truncated sizes.
  if (!impl_->entryZip64 && impl_->entryBytes >= kZip64Threshold) {
    return Fail(ZipError("file grew past its recorded size", 0));
  }
  while (!data.empty()) {
    // zipWriteInFileInZip takes an unsigned length, so data goes in pieces of at most 1 GiB.
    auto n = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30));
    int rc = zipWriteInFileInZip(impl_->zf, data.data(), n);
    if (rc != ZIP_OK) return Fail(ZipError("write entry data", rc));
    data = data.subspan(n);
  }
  return Ok();
}

Status ZipWriter::EndFile() {
  if (!impl_->inEntry) return Fail(ZipError("no open entry", 0));
  // Cleared before closing, so Close never closes this entry again even if this close fails.
  impl_->inEntry = false;
  int rc = zipCloseFileInZip(impl_->zf);
  if (rc != ZIP_OK) return Fail(ZipError("close entry", rc));
  return Ok();
}

Status ZipWriter::Close() {
  if (!impl_ || !impl_->zf) return Ok();
  zipFile zf = impl_->zf;
  // Cleared first, so a second Close, or the destructor's, returns Ok at once even after a
  // failure.
  impl_->zf = nullptr;
  if (impl_->inEntry) {
    impl_->inEntry = false;
    (void)zipCloseFileInZip(zf);
  }
  int rc = zipClose(zf, nullptr);
  // stream.err catches write errors minizip may not have turned into a return code.
  if (rc != ZIP_OK || impl_->stream.err != 0) return Fail(ZipError("close archive", rc));
  if (!FixEntryCount(impl_->stream, impl_->entries)) {
    return Fail(ZipError("write ZIP64 end records", 0));
  }
  return Ok();
}

}  // namespace wd::bundle
