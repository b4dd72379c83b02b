#ifndef KIV_BENCH_PEERS_OURSPEER_H
#define KIV_BENCH_PEERS_OURSPEER_H

#include <memory>

#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "kivlogger/KivLogControl.h"
#include "peers/Peer.h"
#if defined(KIV_ABLATION)
#include "engine/DiagnosticsImpl.h"
#endif

namespace kivpeers {

// This library as a host uses it: the exported functions over the process's one engine. The
// engine lives for the whole run, so a round starts by waiting for its worker and emptying the
// store. The engine's log line is dropped by the logger's default threshold.
class OursPeer final : public Peer {
 public:
  OursPeer() {
    static const bool initialised = [] {
      KIVDiagnostics::DiagnosticsWrapper::Initialise();
      return true;
    }();
    (void)initialised;
    KIVLog_setThreshold(KIVLOG_DEFAULT_THRESHOLD);
    KIVDiagnostics::WaitForPendingRecords(Settings::Get().waitMs);
    KIVDiagnostics::DiagnosticsWrapper::Reset();
  }
  void Call(const Item& item) override {
    KIVDiagnostics::DiagnosticsWrapper::AddRecord(
        KIVDiagnostics::Info, static_cast<KIVDiagnostics::SectionID>(item.section), item.name,
        item.value, 0, item.task, item.cred);
  }
  std::string Page() override {
    return KIVDiagnostics::DiagnosticsWrapper::GetDiagnosticsHTML(
        KIVDiagnostics::DiagnosticsTypeDefault);
  }
  bool WaitIdle(unsigned int timeoutMs) override {
    return KIVDiagnostics::WaitForPendingRecords(timeoutMs);
  }
};

#if defined(KIV_ABLATION)
// An engine of its own (its pool, locks and store made under the switches set before), for the
// build in which every speed device has a switch.
class EnginePeer final : public Peer {
 public:
  EnginePeer() {
    KIVLog_setThreshold(KIVLOG_DEFAULT_THRESHOLD);
    engine.Initialise();
  }
  ~EnginePeer() override { engine.WaitForPendingRecords(Settings::Get().waitMs); }
  void Call(const Item& item) override {
    engine.AddRecord(KIVDiagnostics::Info, static_cast<KIVDiagnostics::SectionID>(item.section),
                     item.name, item.value, 0, item.task, item.cred);
  }
  std::string Page() override {
    return engine.GetDiagnosticsHTML(KIVDiagnostics::DiagnosticsTypeDefault);
  }
  bool WaitIdle(unsigned int timeoutMs) override {
    return engine.WaitForPendingRecords(timeoutMs);
  }

 private:
  KIVDiagnostics::DiagnosticsImpl engine;
};
#endif

}  // namespace kivpeers

#endif  // KIV_BENCH_PEERS_OURSPEER_H
