// Gather attempts and the gatherers: host candidates on the shared socket's multiplexer (or on
// sockets of the agent's own), server-reflexive candidates from mapped-address queries, and
// relayed candidates leased from the shared relay manager.
#include <algorithm>
#include <set>

#include "crypto/random.h"
#include "ice/agent_internal.h"

namespace wd::ice {

// Starts one gathering attempt on the agent loop and returns without waiting for it. Once the
// state has left kNew, a call fails with ErrMultipleGatherAttempted, and without a candidate
// handler nothing starts. If the loop will not run the task, the loop's status is returned instead
// of result.
Status Agent::GatherCandidates() {
  AgentImpl& im = *impl_;
  Status result = Ok();
  Status ran = im.loop->Run(Context::Background(*im.clk), [&](const Context& loopCtx) {
    if (im.gatheringState != GatheringState::kNew) {
      result = Fail(ErrMultipleGatherAttempted);
      return;
    }
    if (!im.onCandidateHdlr.Load()) {
      result = Fail(ErrNoOnCandidateHandler);
      return;
    }
    // Cancels whatever the previous handle refers to, then installs this attempt's own handle,
    // derived from the loop context, so cancelling it stops only this attempt's gatherers.
    im.gatherCancel();
    auto [ctx, cancel] = WithCancel(loopCtx);
    im.gatherCancel = cancel;
    auto done = std::make_shared<Signal>();
    im.gatherDone = done;
    // The incremented ID tags both the results object and, through SetGatheringState, the
    // end-of-candidates note for this attempt.
    ++im.gatherAttemptID;
    auto results = std::make_shared<GatherAttemptResults>(im.gatherAttemptID);
    im.currentGatherResults.Store(results);
    // The attempt works on the settings of its start; options may change them meanwhile.
    GatherSettings settings{im.localUfrag, im.candidateTypes, im.urls};
    // The attempt runs on a worker, away from the loop. It receives copies of the context, signal,
    // results and settings, and reaches the agent through im.
    im.workers->Spawn([&im, ctx, done, results, settings] {
      im.GatherAttempt(ctx, done, results, settings);
    });
  });
  if (!ran) return ran;
  return result;
}

// Applies the state change on the loop and reports whether it took effect. The result is false
// when ctx is already done by the time the loop runs the task, and an error when the loop itself
// will not run.
Result<bool> AgentImpl::SetGatheringState(const Context& ctx, GatheringState s) {
  bool applied = false;
  Status ran = loop->Run(Context::Background(*clk), [&](const Context&) {
    if (ctx.IsDone()) return;
    // A null candidate note marks the end of gathering. It is queued only on a real change into
    // kComplete, so setting kComplete twice notifies once.
    if (s != gatheringState && s == GatheringState::kComplete)
      candidateNotifier->Enqueue(CandidateNote{nullptr, gatherAttemptID});
    gatheringState = s;
    applied = true;
  });
  if (!ran) return Fail(ran.error());
  return applied;
}

// Runs the chosen gatherers in parallel and waits for them before declaring gathering complete.
// finish marks the results complete and closes done; it is reached on each path, including the
// early exits when the state cannot be set or ctx is already cancelled.
void AgentImpl::GatherAttempt(Context ctx, std::shared_ptr<Signal> done,
                              std::shared_ptr<GatherAttemptResults> results,
                              GatherSettings settings) {
  const std::string& ufrag = settings.ufrag;
  auto finish = [&] {
    results->markComplete();
    done->Close();
  };
  Result<bool> r = SetGatheringState(ctx, GatheringState::kGathering);
  if (!r) {
    logger->Warnf("Failed to set gatheringState to GatheringStateGathering: {}", r.error());
    return finish();
  }
  if (!*r) return finish();
  {
    // The group's own context is a background one, so cancellation reaches the gatherers only
    // through the ctx they capture.
    TaskGroup gatherers(Context::Background(*clk));
    for (CandidateType t : settings.candidateTypes) {
      switch (t) {
        case CandidateType::kHost:
          gatherers.Spawn([this, ctx, ufrag] { GatherLocal(ctx, ufrag); });
          break;
        case CandidateType::kServerReflexive:
          gatherers.Spawn([this, ctx, results, settings] {
            GatherSrflx(ctx, results, settings.ufrag, settings.urls);
          });
          break;
        case CandidateType::kRelay:
          // Relay candidates are gathered here only in shared mode; other modes spawn nothing for
          // kRelay.
          if (relayGatheringMode == RelayGatheringMode::RelayGatheringShared)
            gatherers.Spawn([this, ctx, results] { GatherRelayShared(ctx, results); });
          break;
        default:
          break;
      }
    }
    (void)gatherers.Wait();  // the gatherers return nothing
  }
  // The results are marked complete before the state becomes kComplete, so the end-of-candidates
  // note follows complete results.
  results->markComplete();
  Result<bool> c = SetGatheringState(ctx, GatheringState::kComplete);
  if (!c) logger->Warnf("Failed to set gatheringState to GatheringStateComplete: {}", c.error());
  finish();
}

// Used on failure paths. A null conn is only logged; otherwise the message is logged and the conn
// is closed, and any close error is logged as well.
void AgentImpl::CloseConnAndLog(const std::shared_ptr<PacketConn>& conn, const std::string& message) {
  if (!conn) {
    logger->Warn("Connection is not allocated: " + message);
    return;
  }
  logger->Warn(message);
  if (Status s = conn->Close(); !s) logger->Warnf("Failed to close connection: {}", s.error());
}

// ---------------------------------------------------------------- host

void AgentImpl::GatherLocal(const Context& ctx, const std::string& ufrag) {
  // UDP is wanted when no network types are set or any set type is UDP. With a host multiplexer,
  // host candidates come from it alone and no sockets of the agent's own are opened.
  bool udp = networkTypes.empty();
  for (NetworkType t : networkTypes)
    if (IsUdp(t)) udp = true;
  if (udpMux && udp) {
    GatherLocalUdpMux(ctx, ufrag);
    udp = false;
  }
  if (udp) GatherLocalSockets(ctx);
}

void AgentImpl::GatherLocalUdpMux(const Context& ctx, const std::string& ufrag) {
  // Loopback listen addresses are skipped only when loopback is not included and the host
  // multiplexer is not also the one under the server-reflexive multiplexer.
  bool plainMux = !udpMuxSrflx || udpMuxSrflx->Mux() != udpMux;
  std::set<std::pair<std::string, int>> added;
  for (const AddrPort& listen : udpMux->GetListenAddresses()) {
    if (plainMux && !includeLoopback && listen.Addr().IsLoopback()) continue;
    IPAddr ip = listen.Addr().Unmap();
    bool wanted = networkTypes.empty() ||
                  std::find(networkTypes.begin(), networkTypes.end(),
                            ip.Is4() ? NetworkType::kUdp4 : NetworkType::kUdp6) != networkTypes.end();
    if (!wanted) continue;
    if (ipFilter && !ipFilter(ip)) continue;
    std::string text = ip.String();
    if (!added.insert({text, listen.Port()}).second) continue;
    Result<std::shared_ptr<PacketConn>> conn = udpMux->GetConn(ufrag, listen);
    if (!conn) {
      logger->Warnf("Failed to create host candidate for UDPMux: {}", conn.error());
      // A failure to get a conn ends the whole loop, leaving any later listen addresses without
      // candidates.
      return;
    }
    CandidateHostConfig hc;
    hc.network = "udp";
    hc.address = text;
    hc.port = listen.Port();
    hc.component = 1;
    hc.isLocationTracked = shouldFilterLocationTrackedIP(ip);
    Result<CandidatePtr> c = NewCandidateHost(hc);
    if (!c) {
      CloseConnAndLog(*conn, fmt::format("failed to create host mux candidate: {} {}: {}", text,
                                         listen.Port(), c.error()));
      continue;
    }
    // If publishing fails, the candidate is closed through a LocalCandidate that holds no conn,
    // and the conn is closed separately through CloseConnAndLog.
    if (Status s = self->addCandidate(ctx, *c, *conn); !s) {
      LocalCandidate dead(*c, nullptr);
      if (Status cs = dead.Close(); !cs) logger->Warnf("Failed to close candidate: {}", cs.error());
      CloseConnAndLog(*conn, fmt::format("failed to add candidate: {} {}: {}", text, listen.Port(),
                                         s.error()));
    }
  }
}

// Opens one socket per interface address that passes the interface, IP, network type and loopback
// filters, with a port taken from portMin..portMax. A failed listen skips that address, and a done
// ctx stops the loop before the next socket.
void AgentImpl::GatherLocalSockets(const Context& ctx) {
  Result<std::vector<NetInterface>> ifaces = interfaces();
  if (!ifaces) {
    logger->Warnf("Failed to iterate local interfaces, host candidates will not be gathered {}",
                  ifaces.error());
    return;
  }
  for (const InterfaceAddr& a :
       localInterfaces(*ifaces, interfaceFilter, ipFilter, networkTypes, includeLoopback)) {
    if (ctx.IsDone()) return;
    Result<std::unique_ptr<UdpSocket>> sock =
        ListenUDPInPortRange(a.ip, portMin, portMax, crypto::SystemRandom(), *logger);
    if (!sock) {
      logger->Warnf("Failed to listen {} {}", "udp", a.ip.String());
      continue;
    }
    AddrPort local = (*sock)->LocalAddr();
    std::shared_ptr<PacketConn> conn = NewUdpPacketConn(std::move(*sock));
    CandidateHostConfig hc;
    hc.network = "udp";
    hc.address = a.ip.String();
    hc.port = local.Port();
    hc.component = 1;
    hc.isLocationTracked = shouldFilterLocationTrackedIP(a.ip);
    Result<CandidatePtr> c = NewCandidateHost(hc);
    if (!c) {
      CloseConnAndLog(conn, fmt::format("failed to create host candidate: {} {} {}: {}", "udp",
                                        a.ip.String(), local.Port(), c.error()));
      continue;
    }
    if (Status s = self->addCandidate(ctx, *c, conn); !s) {
      LocalCandidate dead(*c, nullptr);
      if (Status cs = dead.Close(); !cs) logger->Warnf("Failed to close candidate: {}", cs.error());
      CloseConnAndLog(conn, fmt::format("Failed to append to localCandidates and run onCandidateHdlr: {}",
                                        s.error()));
    }
  }
}

// ---------------------------------------------------------------- server-reflexive

namespace {

// A numeric host only: the agent resolves no names.
Result<AddrPort> ResolveServer(const URL& u, bool v4) {
  Result<IPAddr> ip = IPAddr::Parse(u.host);
  if (!ip) return Fail(ip.error());
  IPAddr a = ip->Unmap();
  if (a.Is4() != v4) return Fail(ErrInvalidAddress);
  return AddrPort(a, static_cast<uint16_t>(u.port));
}

}  // namespace

// Fans out one task per target and waits for all of them. With no network types set, both UDP
// families are tried, and TCP types are skipped. Without a server-reflexive multiplexer, each
// supporting URL gets one IPv4 task on a socket of its own; with one, each URL gets a task per
// listen address of the matching family.
void AgentImpl::GatherSrflx(const Context& ctx, const std::shared_ptr<GatherAttemptResults>& results,
                            const std::string& ufrag, const std::vector<URL>& urls) {
  TaskGroup workersHere(Context::Background(*clk));
  std::vector<NetworkType> types = networkTypes.empty()
                                       ? std::vector<NetworkType>{NetworkType::kUdp4, NetworkType::kUdp6}
                                       : networkTypes;
  for (NetworkType nt : types) {
    if (IsTcp(nt)) continue;
    for (const URL& url : urls) {
      if (!UrlSupportsSrflxGathering(url)) continue;
      if (!udpMuxSrflx) {
        if (nt != NetworkType::kUdp4) continue;  // own sockets: IPv4
        workersHere.Spawn([this, ctx, url, results] { GatherSrflxOwnSocket(ctx, url, results); });
        continue;
      }
      for (const AddrPort& listen : udpMuxSrflx->GetListenAddresses()) {
        bool v4 = nt == NetworkType::kUdp4;
        if (listen.Addr().Unmap().Is4() != v4) continue;
        workersHere.Spawn([this, ctx, url, nt, listen, results, ufrag] {
          // Each exit of the task records exactly one TargetResult for this URL and network type.
          TargetResult tr;
          tr.URL = url.String();
          tr.networkType = nt;
          // An IPv6 host is bracketed for the log, as in [::1]:3478.
          std::string hostPort = url.host.find(':') != std::string::npos
                                     ? fmt::format("[{}]:{}", url.host, url.port)
                                     : fmt::format("{}:{}", url.host, url.port);
          auto rec = [&](TargetResultKind k, std::optional<Error> e) {
            tr.Kind = k;
            tr.Err = std::move(e);
            results->record(tr);
          };
          Result<AddrPort> server = ResolveServer(url, nt == NetworkType::kUdp4);
          if (!server) {
            logger->Debugf("Failed to resolve STUN host: {} {}: {}", NetworkTypeString(nt), hostPort,
                           server.error());
            return rec(TargetResultKind::TargetResultDependencyFailure, server.error());
          }
          if (shouldFilterLocationTrackedIP(server->Addr())) {
            logger->Warnf("STUN host {} is somehow filtered for location tracking reasons", hostPort);
            return rec(TargetResultKind::TargetResultSkipped, std::nullopt);
          }
          // A done ctx skips the query, and its error is classified like that of a failed query.
          Result<AddrPort> mapped = ctx.IsDone() ? Result<AddrPort>(Fail(*ctx.Err()))
                                                 : udpMuxSrflx->GetXORMappedAddr(ctx, *server, stunGatherTimeout);
          if (!mapped) {
            logger->Warnf("Failed get server reflexive address {} {}: {}", NetworkTypeString(nt),
                          url.String(), mapped.error());
            return rec(classifyXORMappedAddrError(ctx, mapped.error(), AgentClosed()), mapped.error());
          }
          // The conn is looked up only after the mapped address is known. The candidate's related
          // address is the unmapped listen address.
          Result<std::shared_ptr<PacketConn>> conn = udpMuxSrflx->GetConnForURL(ufrag, url.String(), listen);
          if (!conn) {
            logger->Warnf("Failed to find connection in UDPMuxSrflx {} {}: {}", NetworkTypeString(nt),
                          url.String(), conn.error());
            return rec(TargetResultKind::TargetResultClosed, conn.error());
          }
          CandidateServerReflexiveConfig sc;
          sc.network = "udp";
          sc.address = mapped->Addr().String();
          sc.port = mapped->Port();
          sc.component = 1;
          sc.relAddr = listen.Addr().Unmap().String();
          sc.relPort = listen.Port();
          Result<CandidatePtr> c = NewCandidateServerReflexive(sc);
          if (!c) {
            CloseConnAndLog(*conn, fmt::format("failed to create server reflexive candidate: {} {} {}: {}",
                                               NetworkTypeString(nt), sc.address, sc.port, c.error()));
            // Failures are sorted into kinds: a resolve failure is a dependency failure, the
            // location filter is a skip, a missing conn or failed publish is Closed, and a
            // candidate that cannot be built is a resource limit.
            return rec(TargetResultKind::TargetResultResourceLimit, c.error());
          }
          if (Status s = self->addCandidate(ctx, *c, *conn); !s) {
            LocalCandidate dead(*c, nullptr);
            if (Status cs = dead.Close(); !cs) logger->Warnf("Failed to close candidate: {}", cs.error());
            CloseConnAndLog(*conn, fmt::format("Failed to append srflx mux candidate to localCandidates: {}",
                                               s.error()));
            return rec(TargetResultKind::TargetResultClosed, s.error());
          }
          rec(TargetResultKind::TargetResultSuccess, std::nullopt);
        });
      }
    }
  }
  (void)workersHere.Wait();  // the workers return nothing
}

// Listens on the IPv4 unspecified address within the port range, asks the server for the mapped
// address on that socket, and publishes a candidate whose related address is the socket's own.
// After listening, the socket is closed on each failure, since no candidate holds it then.
void AgentImpl::GatherSrflxOwnSocket(const Context& ctx, const URL& url,
                                     const std::shared_ptr<GatherAttemptResults>& results) {
  TargetResult tr;
  tr.URL = url.String();
  tr.networkType = NetworkType::kUdp4;
  auto rec = [&](TargetResultKind k, std::optional<Error> e) {
    tr.Kind = k;
    tr.Err = std::move(e);
    results->record(tr);
  };
  std::string hostPort = fmt::format("{}:{}", url.host, url.port);
  Result<AddrPort> server = ResolveServer(url, true);
  if (!server) {
    logger->Debugf("Failed to resolve STUN host: {} {}: {}", "udp4", hostPort, server.error());
    return rec(TargetResultKind::TargetResultDependencyFailure, server.error());
  }
  if (shouldFilterLocationTrackedIP(server->Addr())) {
    logger->Warnf("STUN host {} is somehow filtered for location tracking reasons", hostPort);
    return rec(TargetResultKind::TargetResultSkipped, std::nullopt);
  }
  Result<std::unique_ptr<UdpSocket>> sock =
      ListenUDPInPortRange(IPAddr::V4Unspecified(), portMin, portMax, crypto::SystemRandom(), *logger);
  if (!sock) {
    logger->Warnf("failed to listen for {}: {}", server->String(), sock.error());
    return rec(TargetResultKind::TargetResultResourceLimit, sock.error());
  }
  AddrPort local = (*sock)->LocalAddr();
  std::shared_ptr<PacketConn> conn = NewUdpPacketConn(std::move(*sock));
  // The query ends early when the attempt does: closing the socket ends its read.
  Context::CallbackId watch = ctx.OnDone([conn] { (void)conn->Close(); });
  Result<AddrPort> mapped = GetXORMappedAddrOnConn(*conn, *server, stunGatherTimeout, *clk);
  // The watch is removed once the query returns, so a later cancel no longer closes a conn that a
  // candidate may now use.
  ctx.RemoveOnDone(watch);
  if (!mapped || ctx.IsDone()) {
    // A query that succeeded but finished after cancellation is reported with the context's error,
    // so no candidate is published for a cancelled attempt.
    Error e = mapped ? *ctx.Err() : mapped.error();
    logger->Warnf("failed to get server reflexive address {} {}: {}", "udp4", url.String(), e);
    (void)conn->Close();  // the socket served only this query
    return rec(classifyXORMappedAddrError(ctx, e, AgentClosed()), e);
  }
  CandidateServerReflexiveConfig sc;
  sc.network = "udp";
  sc.address = mapped->Addr().String();
  sc.port = mapped->Port();
  sc.component = 1;
  sc.relAddr = local.Addr().String();
  sc.relPort = local.Port();
  Result<CandidatePtr> c = NewCandidateServerReflexive(sc);
  if (!c) {
    CloseConnAndLog(conn, fmt::format("failed to create server reflexive candidate: {} {} {}: {}", "udp4",
                                      sc.address, sc.port, c.error()));
    return rec(TargetResultKind::TargetResultResourceLimit, c.error());
  }
  if (Status s = self->addCandidate(ctx, *c, conn); !s) {
    logger->Warnf("Failed to append to localCandidates and run onCandidateHdlr: {}", s.error());
    (void)conn->Close();  // the candidate never started on it
    return rec(TargetResultKind::TargetResultClosed, s.error());
  }
  rec(TargetResultKind::TargetResultSuccess, std::nullopt);
}

// ---------------------------------------------------------------- shared relay

void AgentImpl::GatherRelayShared(const Context& ctx,
                                  const std::shared_ptr<GatherAttemptResults>& results) {
  // A local copy keeps the manager alive for the tasks even if the field changes meanwhile. With
  // no manager set, nothing is gathered or recorded.
  std::shared_ptr<SharedRelayManager> mgr = sharedRelayManager;
  if (!mgr) return;
  TaskGroup targets(Context::Background(*clk));
  for (const std::string& key : mgr->TargetKeys()) {
    targets.Spawn([this, ctx, mgr, key, results] {
      TargetResult tr;
      tr.URL = mgr->TargetURL(key);
      tr.TargetKey = key;
      tr.networkType = NetworkType::kUdp4;
      auto fail = [&](TargetResultKind k, const Error& e) {
        tr.Kind = k;
        tr.Err = e;
        logger->Warnf("Failed to gather shared relay candidate for {}: {}", tr.URL, e);
        results->record(tr);
      };
      // Each target key gets its own task, and each exit of that task records one result. The
      // leased lane's local address becomes the relayed address.
      Result<std::shared_ptr<PacketConn>> lane = mgr->LeaseLane(ctx, key);
      if (!lane) return fail(mgr->ClassifyLeaseError(ctx, lane.error(), AgentClosed()), lane.error());
      std::shared_ptr<PacketConn> l = *lane;
      AddrPort relayed = l->LocalAddr();
      CandidateRelayConfig rc;
      rc.network = "udp4";
      rc.address = relayed.Addr().String();
      rc.port = relayed.Port();
      rc.component = 1;
      rc.relayProtocol = "udp";
      // The candidate owns the lease through onClose: closing the candidate closes the lane.
      rc.onClose = [l]() -> Status {
        (void)l->Close();  // the lane's close gives back its lease; nothing to report
        return Ok();
      };
      Result<CandidatePtr> c = NewCandidateRelay(rc);
      if (!c) {
        (void)l->Close();  // releases the lease
        return fail(mgr->ClassifyPublicationError(ctx, c.error(), AgentClosed(), ErrClosed), c.error());
      }
      if (Status s = self->addCandidate(ctx, *c, l); !s) {
        (void)l->Close();  // releases the lease
        return fail(mgr->ClassifyPublicationError(ctx, s.error(), AgentClosed(), ErrClosed), s.error());
      }
      tr.Kind = TargetResultKind::TargetResultSuccess;
      results->record(tr);
    });
  }
  (void)targets.Wait();  // the target tasks return nothing
}

}  // namespace wd::ice
