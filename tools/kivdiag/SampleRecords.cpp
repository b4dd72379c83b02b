/*
 * Holds a fixed set of diagnostics records as JSON Lines text and offers it in two forms: the raw
 * text, and the records parsed from it. Both come from the one array kSample, so the two cannot
 * drift apart. The parsed form goes through the same ReadRecords as real input, which makes the
 * sample subject to its rules: one object a line, no unknown or repeated field, a non-empty name
 * and value. A line edited so that it breaks them makes SampleRecords throw an InputError that
 * names "<sample>", while the raw form is handed out unchecked.
 */
#include "SampleRecords.h"

#include <sstream>

namespace kivdiag {

namespace {

// Sections are given by name, by title and by number, as real input may mix them. "Service
// state" in Zarvi comes twice: the later record replaces the earlier one.
const char kSample[] =
    R"jsonl({"type":"Info","section":"Discovery","name":"Discovery mode","value":"Automatic (DNS SRV, then HTTPS)"}
{"type":"Info","section":"Discovery","name":"Service domain","value":"example.com"}
{"type":"Info","section":"Discovery","name":"Discovery URLs","value":"https://discovery.example.com/api/v1;https://discovery-backup.example.com/api/v1","format":["list","link"]}
{"type":"Warning","section":"Discovery","name":"Last discovery","value":"Completed in 4.8 s (expected under 2 s)"}
{"type":"Info","section":"Zarvi","name":"Service state","value":"Connecting"}
{"type":"Info","section":"Zarvi","name":"Tenant","value":"tenant-0042.example.net"}
{"type":"Warning","section":1,"name":"Token renewal","value":"Renewed after 2 retries"}
{"type":"Info","section":"Zarvi","name":"Service state","value":"Connected"}
{"type":"Info","section":"YEL","name":"Endpoint","value":"https://yel.example.com/events","format":["link"]}
{"type":"Error","section":"YEL","name":"Event upload","value":"HTTP 503 from yel.example.com, next attempt in 300 s"}
{"type":"Info","section":"TQN Summary","name":"Account","value":"user@example.com"}
{"type":"Info","section":"TQNSummary","name":"Devices","value":"Softphone (registered);Desk phone (not registered)","format":["list"]}
{"type":"Warning","section":"TQNSummary","name":"Registration","value":"Registered on the secondary server"}
{"type":"Info","section":"TQNConfiguration","name":"Configuration file","value":"https://tqn.example.com/config/show","format":["form"],"task":"show-config","cred":"session-7f3a9c"}
{"type":"Info","section":"TQN Configuration","name":"Servers","value":"sip1.example.com:5061;sip2.example.com:5061","format":1}
{"type":"Info","section":"TQNConfiguration","name":"Transport","value":"TLS"}
{"type":"Info","section":"Voicemail","name":"Mailbox","value":"Reachable"}
{"type":"Error","section":"Voicemail","name":"Message list","value":"Login refused: 401 Unauthorized"}
{"type":"Info","section":"Voicemail","name":"Server","value":"https://vm.example.com/","format":2}
{"type":"Info","section":"CertificateValidation","name":"discovery.example.com","value":"Valid; issued by Example Issuing CA 2; expires 2026-03-01"}
{"type":"Warning","section":"Certificate Validation","name":"yel.example.com","value":"Expires in 12 days (2025-01-10)"}
{"type":"Error","section":"CertificateValidation","name":"vm.example.com","value":"Name mismatch: the certificate is for \"*.example.org\""}
{"type":"Info","section":"CertificateValidation","name":"Certificate store","value":"https://localhost.example.com/certificates","format":["form","list","link"],"task":"list-trusted","cred":""}
{"type":"Info","section":"ActiveDirectory","name":"Directory server","value":"ldaps://dir.example.com:636"}
{"type":"Info","section":"Active Directory","name":"Search base","value":"OU=People,DC=example,DC=com"}
{"type":"Info","section":"ActiveDirectory","name":"Search filter","value":"(&(objectClass=person)(mail=*))"}
{"type":"Warning","section":"ActiveDirectory","name":"Photo lookup","value":"Attribute <thumbnailPhoto> not present"}
{"type":"Info","section":"Meetings","name":"Meeting site","value":"https://meet.example.com/","format":["link"]}
{"type":"Info","section":"Meetings","name":"Join methods","value":"Browser;Desktop application;Dial-in","format":["list"]}
{"type":2,"section":"Meetings","name":"Calendar access","value":"Timed out after 30 s"}
{"type":"Info","section":"Proxy","name":"Proxy mode","value":"Automatic configuration script"}
{"type":"Info","section":"Proxy","name":"Script URL","value":"http://wpad.example.com/proxy.pac","format":["link"]}
{"type":"Info","section":"Proxy","name":"Proxy servers","value":"http://192.0.2.10:8080;http://192.0.2.11:8080","format":["list","link"]}
{"type":"Warning","section":"Proxy","name":"Bypass list","value":"*.example.com;198.51.100.0/24;localhost","format":["list"]}
{"type":"Info","section":"DNS Records","name":"_sips._tcp.example.com","value":"10 60 5061 sip1.example.com.;20 40 5061 sip2.example.com.","format":["list"]}
{"type":"Info","section":"DNSRecords","name":"_xmpp-client._tcp.example.com","value":"5 0 5222 im.example.com."}
{"type":"Error","section":"DNSRecords","name":"_turn._udp.example.com","value":"NXDOMAIN"}
{"type":"Info","section":10,"name":"sip1.example.com","value":"203.0.113.21;2001:db8::21","format":1}
{"type":"Info","section":"PresenceServer","name":"Server","value":"im.example.com (198.51.100.7)"}
{"type":"Info","section":"Presence Server","name":"Status","value":"Available"}
{"type":"Warning","section":"PresenceServer","name":"Contact list","value":"312 of 320 contacts resolved"}
)jsonl";

}  // namespace

// Returns the array itself, not a copy: it has static storage, so the pointer stays valid for the
// whole run and the caller must not free it. The raw string closes on a line of its own, so the
// text ends with a line end after its last record and can be saved as a complete JSON Lines file.
const char* SampleJsonLines() { return kSample; }

// Parses the text anew on each call and gives the caller a vector of its own. Records that share a
// section and a name are both returned: "Service state" of Zarvi comes back twice, "Connecting"
// before "Connected". Whoever stores them must keep this order for the later one to win.
std::vector<InputRecord> SampleRecords() {
  // The stream is filled from the array up to its terminating NUL, so a NUL byte inside the
  // literal would cut the sample short without an error.
  std::istringstream in(kSample);
  // Progress and keepControls keep their defaults: nothing is reported, and a C0 control other
  // than TAB, LF and CR in a text would be refused.
  return ReadRecords(in, "<sample>");
}

}  // namespace kivdiag
