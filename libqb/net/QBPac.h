// Proxy auto-configuration: which proxy a PAC script names for a URL. The script (at most
// QBPacWire::MAX_SCRIPT_BYTES, 1 MiB; a longer one counts as one that cannot be fetched) is fetched
// from its http or https URL with the library's own HTTP code on the thread "QBPac", never on the
// thread that asks (QBPacQuery): a script host that accepts and never answers holds up no thread
// but that one. A script is kept for its URL as long as its HTTP caching headers allow, at most 15
// minutes (QBPacKeepTime), and until QBNetPacForgetScripts; the questions that meet while it is
// fetched share that one download. Its FindProxyForURL is evaluated by libpacparser in a process
// of its own that serves the questions of that script (QBPacEvaluator: the program
// "marrowgate_pac" beside the service host, checked once and run through its descriptor, bounded
// in memory and CPU time, without privileges, as an identity of its own, chosen by the first
// question that needs it), never in this one: a script that never returns or eats memory costs
// that question its wait and the process, which is killed at the end of the wait; the next
// question fetches the script again and gets a fresh process. When the evaluator may not be run
// (QBNetPacOpenEvaluator), or no identity could be chosen for it less than a minute ago, no script
// is fetched: each question fails at once, without a line of its own.
// No download of a script reaches a port of this machine that QBNetPacSetRefusedPorts refuses
// (decided on the address the host resolved to, for the script's URL and every redirect): it
// fails as a script that cannot be fetched. A process-wide PAC session (the user agent "Ovrane
// Marrowgate Interface" and the SSL context of https script URLs) is opened by the first
// download, and stays open, with the thread, until the library stop closes both. Log lines go to
// the channel QB_NET.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PlatformSpareIdentity;
class QBNetRefusedPorts;
class QBPacQuery;

namespace QBNet {

// How long a question waits for the script's answer unless QBNetPacSetWaitLimit says otherwise.
constexpr int64_t PAC_DEFAULT_WAIT_LIMIT_USEC = 5LL * 1000 * 1000;

// How long askPacUrlList waits for an answer that is expected at once.
constexpr int64_t PAC_SOON_ANSWER_USEC = 10 * 1000;

// Puts the question of retrievePacUrlList. A question that the arguments settle (a script URL
// that is not http or https, an empty destination or one without a host, wanted 0) is answered at
// once, with the same log lines, and so is one while the evaluator is known not to run
// (QBNetPacOpenEvaluator said so, or its identity was refused less than a minute ago: failed,
// without a line); any other goes to the thread "QBPac"
// and is answered there, or at its wait limit without a script. It waits for that answer only
// when the answer is a matter of one evaluation (the thread had nothing to do and keeps the
// script with its evaluator running), and then at most PAC_SOON_ANSWER_USEC: a polled asker has
// it at its first look.
std::shared_ptr<QBPacQuery> askPacUrlList(const std::string& destinationUrl, const std::string& pacUrl,
                                          int wanted);

// Appends at most one entry for the destination URL ("http://" or "https://" + "host:port"):
// the first proxy the script answers as "host:port" ("$host:port" for a SOCKS proxy), or
// "DIRECT". wanted 0 asks for nothing (true, nothing appended). False with the list unchanged
// on every failure: a script URL that is not http or https, an empty destination, a script
// that cannot be fetched ("ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT") or evaluated
// ("ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT"), or no answer within the wait limit. Blocks until the
// question is answered (askPacUrlList, then QBPacQuery::wait): at most the wait limit.
bool retrievePacUrlList(std::vector<std::string>& list, const std::string& destinationUrl,
                        const std::string& pacUrl, int wanted);

}  // namespace QBNet

// The first proxy of a proxy list text in connection-list form: everything up to a first "="
// dropped ("http=p:3128"), cut at the first blank or ";", a leading "http://" or "https://"
// removed and a leading "socks://" replaced by "$" (letter case ignored).
std::string QBNetPacShapeProxy(const std::string& proxyText);

// Turns a FindProxyForURL answer ("PROXY a:1; SOCKS b:2; DIRECT") into a proxy list text with
// its proxies in order ("a:1;socks://b:2"), up to the first DIRECT. direct is set when DIRECT
// comes before any proxy. Entries of kinds the connector cannot use (HTTPS, SOCKS5, ...) are
// skipped. False when the answer names nothing usable.
bool QBNetPacAnswerToProxyText(const std::string& answer, std::string& proxyText, bool& direct);

// Ends the thread "QBPac" (a script download under way stops within a quarter of a second, an
// evaluation's process is killed within a tenth, the kept scripts are forgotten and their
// processes killed, and the questions still open are answered as failed) and closes the PAC
// session when one is open
// (the library stop calls it). The next question starts the thread again and the next download
// opens a new session.
void QBNetPacSessionClose();
bool QBNetPacSessionIsOpen();

// The time one script download may take in all (connect, send, receive, redirects), in
// microseconds; 30 seconds unless set.
void QBNetPacSetDownloadTimeout(int64_t microseconds);

// How long a question waits for the script's answer, in microseconds from the moment it is put
// (QBPacQuery); PAC_DEFAULT_WAIT_LIMIT_USEC unless set, 0 for no wait at all.
void QBNetPacSetWaitLimit(int64_t microseconds);

// Ports of this machine that no script download reaches (the service's own listening ports);
// none unless set. The kept scripts are forgotten.
void QBNetPacSetRefusedPorts(const QBNetRefusedPorts& ports);

// The evaluator program (QBPacEvaluator) by its whole path; "" (the default) for
// QBPacEvaluator::PROGRAM_NAME beside the program this process runs (in the service: beside the
// service host, where the platform's programs lie). The program named is looked at again, and the
// kept scripts are forgotten (their processes end).
void QBNetPacSetEvaluatorProgram(const std::string& path);

// Where the evaluator's processes look for an identity of their own (PlatformSpareIdentity: the
// machine's /proc, subordinate ids and account database unless set; tests give their own
// look-ups). The identity is chosen again by the next question that needs one, and the kept
// scripts are forgotten (their processes end).
void QBNetPacSetSpareIdentity(const PlatformSpareIdentity& spare);

// Opens and checks the evaluator program (PlatformTrustedProgram: root's, in folders no other
// account may change; run through the descriptor opened here), once: the service calls it at its
// start, and the first question does when nothing did. When the program may not be run, one ERROR
// line says why ("The proxy script evaluator '...' is not run: ...") and every question is then
// answered as failed without a line of its own and without fetching its script. True when the
// program may be run.
//
// The identity its processes take (PlatformSpareIdentity) is not chosen here but on the thread
// "QBPac", by the first question that needs a process: the start never waits on the account
// database. A choice that is refused (a look-up that failed: a directory out of reach; no id
// spare) is one ERROR line ("... is not run: no user id of its own (...)"), and the questions of
// the next minute (from the refusal, however long its look-up took) fail at once, without a line
// of their own and without fetching a script; the first question after that minute looks again.
bool QBNetPacOpenEvaluator();

// The proxy settings changed: no question put from now on uses a script fetched before, and the
// processes that evaluate the kept scripts end (on the thread "QBPac", soon after). Setting the
// refused ports forgets them too. Any thread; never waits.
void QBNetPacForgetScripts();
