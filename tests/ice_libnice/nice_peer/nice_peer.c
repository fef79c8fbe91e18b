/* An independent ICE agent for interoperability tests: libnice, driven by lines on standard
 * input, reporting by lines on standard output (one line per event, flushed at once).
 *
 * Options:  --controlling | --controlled        role (default controlled)
 *           --aggressive                        aggressive nomination (default regular)
 *           --address A                         a local address to gather on (repeatable;
 *                                               default 127.0.0.1)
 *           --echo                              send every received datagram back
 *
 * Output:   READY                               started, gathering
 *           CREDS <ufrag> <pwd>                 local credentials
 *           CAND <foundation> <component> <transport> <priority> <addr> <port> typ <type> ...
 *           GATHERED                            local gathering done
 *           STATE <disconnected|gathering|connecting|connected|ready|failed>
 *           SELECTED <local addr>:<port> <remote addr>:<port>
 *           RECV <length> <first bytes as hex, at most 32>
 *           SENT <count>                        after SEND / SENDN
 *           COUNT <datagrams> <bytes>           received so far (after COUNT)
 *           ERR <text>                          a command failed
 *
 * Input:    CREDS <ufrag> <pwd>                 the remote credentials
 *           CAND <candidate as printed above>   a remote candidate (collected)
 *           START                               hands the collected candidates to libnice
 *           SEND <hex>                          one datagram
 *           SENDN <count> <size>                count datagrams of size bytes (byte i = i % 251)
 *           COUNT                               report what was received
 *           QUIT                                exit 0
 */
#include <agent.h>
#include <gio/gio.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Process-wide state shared by the libnice callbacks and the stdin command handler. All of them
   are dispatched by the one main loop on the default context, so they never run at the same time. */
static NiceAgent* agent;
/* The single stream, whose only component is id 1 in every call below. main sets it before the
   loop runs, so no command can see it unset. */
static guint stream_id;
static GMainLoop* loop;
/* Remote candidates parsed from CAND lines. They are kept here and handed to libnice in one batch
   at START, which then frees and empties the list; a START with no CAND lines since the last one
   passes an empty list. */
static GSList* remote_cands;
static gboolean echo;
/* Running totals across the whole run, counted before the echo check so that echoed datagrams are
   included; COUNT reports them. */
static guint64 recv_count, recv_bytes;

static void out(const char* fmt, ...) G_GNUC_PRINTF(1, 2);
/* Writes one formatted line and flushes at once, so the parent reading the pipe sees each event as
   it happens rather than when stdio's buffer fills. */
static void out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
  fputc('\n', stdout);
  fflush(stdout);
}

/* These are the exact words the parent matches after "STATE ", e.g. WaitState("ready"). */
static const char* state_name(guint state) {
  switch (state) {
    case NICE_COMPONENT_STATE_DISCONNECTED: return "disconnected";
    case NICE_COMPONENT_STATE_GATHERING: return "gathering";
    case NICE_COMPONENT_STATE_CONNECTING: return "connecting";
    case NICE_COMPONENT_STATE_CONNECTED: return "connected";
    case NICE_COMPONENT_STATE_READY: return "ready";
    case NICE_COMPONENT_STATE_FAILED: return "failed";
    default: return "unknown";
  }
}

/* Formats "addr:port" into buf, truncated to n bytes; callers give 80 bytes, room for the address
   text, a colon and a port. */
static void print_address(const NiceAddress* a, char* buf, size_t n) {
  char ip[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(a, ip);
  snprintf(buf, n, "%s:%u", ip, nice_address_get_port(a));
}

/* Runs once libnice has gathered the stream's local candidates. It prints the credentials, then
   each candidate, then GATHERED, so a reader waiting for GATHERED has already seen all the rest;
   without credentials it prints ERR and never GATHERED. */
static void on_gathering_done(NiceAgent* a, guint sid, gpointer data) {
  (void)data;
  gchar *ufrag = NULL, *pwd = NULL;
  if (!nice_agent_get_local_credentials(a, sid, &ufrag, &pwd)) {
    out("ERR no local credentials");
    return;
  }
  out("CREDS %s %s", ufrag, pwd);
  g_free(ufrag);
  g_free(pwd);
  GSList* cands = nice_agent_get_local_candidates(a, sid, 1);
  for (GSList* i = cands; i; i = i->next) {
    gchar* sdp = nice_agent_generate_local_candidate_sdp(a, (NiceCandidate*)i->data);
    /* libnice writes candidates as SDP attribute lines; the prefix is dropped here and put back by
       the CAND command, so a peer can feed one helper's CAND text straight to another. */
    const char* text = g_str_has_prefix(sdp, "a=candidate:") ? sdp + strlen("a=candidate:") : sdp;
    out("CAND %s", text);
    g_free(sdp);
  }
  /* The list and its candidates belong to the caller, so each candidate is freed along with the
     list. */
  g_slist_free_full(cands, (GDestroyNotify)&nice_candidate_free);
  out("GATHERED");
}

/* Stream and component are not printed since there is only one of each. */
static void on_state(NiceAgent* a, guint sid, guint comp, guint state, gpointer data) {
  (void)a; (void)sid; (void)comp; (void)data;
  out("STATE %s", state_name(state));
}

static void on_selected(NiceAgent* a, guint sid, guint comp, NiceCandidate* l, NiceCandidate* r,
                        gpointer data) {
  (void)a; (void)sid; (void)comp; (void)data;
  char lb[80], rb[80];
  print_address(&l->addr, lb, sizeof lb);
  print_address(&r->addr, rb, sizeof rb);
  out("SELECTED %s %s", lb, rb);
}

/* In echo mode the datagram goes back on the same component and no RECV line is printed, so only
   COUNT shows what an echoing helper received. */
static void on_recv(NiceAgent* a, guint sid, guint comp, guint len, gchar* buf, gpointer data) {
  (void)data;
  recv_count++;
  recv_bytes += len;
  if (echo) {
    nice_agent_send(a, sid, comp, len, buf);
    return;
  }
  /* 32 bytes at two hex digits each plus the terminator fit in 65 chars. Each snprintf writes two
     digits and a NUL that the next one overwrites; e.g. a 1200-byte datagram prints "RECV 1200"
     and 64 digits. */
  char hex[65];
  guint shown = len < 32 ? len : 32;
  for (guint i = 0; i < shown; i++) snprintf(hex + 2 * i, 3, "%02x", (unsigned char)buf[i]);
  hex[2 * shown] = 0;
  out("RECV %u %s", len, hex);
}

/* -1 marks any character that is not a hex digit, which SEND turns into "ERR bad hex". */
static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Handles one input line. Each command except QUIT writes exactly one reply line (OK, ERR, SENT or
   COUNT), so the parent can read up to that reply before sending the next. */
static void command(char* line) {
  if (g_str_has_prefix(line, "CREDS ")) {
    /* At most three fields, so text after the password lands in p[2] and is ignored. */
    gchar** p = g_strsplit(line + 6, " ", 3);
    if (p[0] && p[1] && nice_agent_set_remote_credentials(agent, stream_id, p[0], p[1]))
      out("OK");
    else
      out("ERR bad credentials");
    g_strfreev(p);
  } else if (g_str_has_prefix(line, "CAND ")) {
    gchar* sdp = g_strconcat("a=candidate:", line + 5, NULL);
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent, stream_id, sdp);
    g_free(sdp);
    if (!c) {
      out("ERR bad candidate");
      return;
    }
    remote_cands = g_slist_append(remote_cands, c);
    out("OK");
  } else if (strcmp(line, "START") == 0) {
    /* The list is freed here whether or not the call succeeds; n is how many candidates libnice
       added. */
    int n = nice_agent_set_remote_candidates(agent, stream_id, 1, remote_cands);
    g_slist_free_full(remote_cands, (GDestroyNotify)&nice_candidate_free);
    remote_cands = NULL;
    if (n < 0)
      out("ERR setting remote candidates");
    else
      out("OK %d", n);
  } else if (g_str_has_prefix(line, "SEND ")) {
    const char* h = line + 5;
    /* Integer halving drops an odd trailing digit. An empty payload still gets a one-byte buffer,
       so the allocation size is never zero. */
    size_t n = strlen(h) / 2;
    gchar* buf = g_malloc(n ? n : 1);
    for (size_t i = 0; i < n; i++) {
      int hi = hexval(h[2 * i]), lo = hexval(h[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        g_free(buf);
        out("ERR bad hex");
        return;
      }
      buf[i] = (gchar)(hi * 16 + lo);
    }
    int sent = nice_agent_send(agent, stream_id, 1, (guint)n, buf);
    g_free(buf);
    /* 1 means nice_agent_send returned no error; NicePeer::Send accepts only this exact reply. */
    out("SENT %d", sent < 0 ? 0 : 1);
  } else if (g_str_has_prefix(line, "SENDN ")) {
    unsigned count = 0, size = 0;
    /* Size is bounded to 1..65000 so one buffer serves every datagram; a count of 0 is accepted
       and replies "SENT 0". */
    if (sscanf(line + 6, "%u %u", &count, &size) != 2 || size == 0 || size > 65000) {
      out("ERR bad SENDN");
      return;
    }
    gchar* buf = g_malloc(size);
    /* Byte i is i % 251, the pattern the other side checks; e.g. byte 300 is 49. */
    for (unsigned i = 0; i < size; i++) buf[i] = (gchar)(i % 251);
    unsigned ok = 0;
    for (unsigned k = 0; k < count; k++)
      if (nice_agent_send(agent, stream_id, 1, size, buf) == (int)size) ok++;
    g_free(buf);
    out("SENT %u", ok);
  } else if (strcmp(line, "COUNT") == 0) {
    out("COUNT %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT, recv_count, recv_bytes);
  } else if (strcmp(line, "QUIT") == 0) {
    /* Leaving the loop lets main release the agent and exit 0. */
    g_main_loop_quit(loop);
  } else {
    out("ERR unknown command");
  }
}

/* Reads one line per wakeup. End of input or a read error, as when the parent closes the pipe,
   stops the loop so the helper ends with its parent. */
static gboolean on_stdin(GIOChannel* ch, GIOCondition cond, gpointer data) {
  (void)cond; (void)data;
  gchar* line = NULL;
  gsize term = 0;
  GIOStatus st = g_io_channel_read_line(ch, &line, NULL, &term, NULL);
  if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) {
    g_main_loop_quit(loop);
    return FALSE;
  }
  if (line) {
    /* term is the offset of the terminator, so the newline is cut off and commands such as "START"
       compare exactly. */
    line[term] = 0;
    command(line);
    g_free(line);
  }
  return TRUE;
}

/* Every handler is connected and the stdin watch added before gathering begins; unknown options or
   a bad address exit with 2 before any output. */
int main(int argc, char** argv) {
  gboolean controlling = FALSE, aggressive = FALSE;
  GSList* addresses = NULL;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--controlling") == 0) controlling = TRUE;
    else if (strcmp(argv[i], "--controlled") == 0) controlling = FALSE;
    else if (strcmp(argv[i], "--aggressive") == 0) aggressive = TRUE;
    else if (strcmp(argv[i], "--echo") == 0) echo = TRUE;
    else if (strcmp(argv[i], "--address") == 0 && i + 1 < argc) addresses = g_slist_append(addresses, argv[++i]);
    else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  /* With no --address, gathering is limited to loopback. */
  if (!addresses) addresses = g_slist_append(addresses, (gpointer) "127.0.0.1");

  loop = g_main_loop_new(NULL, FALSE);
  /* Passing 0 leaves libnice's aggressive nomination; regular nomination needs the flag. */
  agent = nice_agent_new_full(g_main_loop_get_context(loop), NICE_COMPATIBILITY_RFC5245,
                              aggressive ? 0 : NICE_AGENT_OPTION_REGULAR_NOMINATION);
  /* TCP candidates and UPnP mapping are off, leaving UDP candidates on the listed addresses. */
  g_object_set(agent, "controlling-mode", controlling, "ice-tcp", FALSE, "upnp", FALSE, NULL);
  for (GSList* i = addresses; i; i = i->next) {
    NiceAddress a;
    nice_address_init(&a);
    if (!nice_address_set_from_string(&a, (const char*)i->data)) {
      fprintf(stderr, "bad address %s\n", (const char*)i->data);
      return 2;
    }
    nice_agent_add_local_address(agent, &a);
  }
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), NULL);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state), NULL);
  g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(on_selected), NULL);

  /* One component; component 1 in every call here and in the handlers. */
  stream_id = nice_agent_add_stream(agent, 1);
  if (stream_id == 0) {
    fprintf(stderr, "adding the stream failed\n");
    return 1;
  }
  /* Datagrams for component 1 reach on_recv on the loop's context. */
  nice_agent_attach_recv(agent, stream_id, 1, g_main_loop_get_context(loop), on_recv, NULL);

  /* File descriptor 0 is standard input, the command channel. */
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, NULL);

  /* READY comes before gathering; Start does not look for it and reads on to GATHERED. */
  out("READY");
  if (!nice_agent_gather_candidates(agent, stream_id)) {
    out("ERR gathering failed");
    return 1;
  }
  g_main_loop_run(loop);

  g_io_channel_unref(in);
  g_object_unref(agent);
  g_main_loop_unref(loop);
  g_slist_free(addresses);
  return 0;
}
