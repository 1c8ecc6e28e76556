/*
 * Counts the users of the network layer and turns a host name into the text of its IPv4 addresses.
 * NetworkStart and NetworkStop move one process-wide count, and only its steps from 0 to 1 and
 * back to 0 run the hooks. LocalIPList asks for the machine's own name and passes it to
 * HostIPList, each holding its own start for as long as it runs, so the nested call never restarts
 * the layer.
 */
#include "app/Utility/lxNetwork.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/os/OsError.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace qx {

namespace {

// Guards the count and both hooks. It is held while a hook runs and is not recursive, so a hook
// must not call these functions.
std::mutex networkLock;
int startCount = 0;
std::function<void()> startHook;
std::function<void()> stopHook;

// Stops the layer when it goes out of scope.
struct TNetworkUse {
  TNetworkUse() { NetworkStart(); }
  ~TNetworkUse() {
    // An exception leaving a destructor would end the program, so one from the stop hook is
    // dropped here.
    try {
      NetworkStop();
    } catch (...) {
    }
  }
};

}  // namespace

void NetworkStart() {
  std::lock_guard<std::mutex> lock(networkLock);
  // The count rises only after the hook returns, so a hook that raises leaves it at 0 and the next
  // start tries again.
  if (startCount == 0 && startHook) startHook();
  ++startCount;
}

void NetworkStop() {
  std::lock_guard<std::mutex> lock(networkLock);
  if (startCount == 0) return;
  if (--startCount == 0 && stopHook) stopHook();
}

int NetworkStartCount() {
  std::lock_guard<std::mutex> lock(networkLock);
  return startCount;
}

void SetNetworkHooks(std::function<void()> start, std::function<void()> stop) {
  std::lock_guard<std::mutex> lock(networkLock);
  startHook = std::move(start);
  stopHook = std::move(stop);
}

std::string HostIPList(std::string_view hostName) {
  TNetworkUse use;
  rtl::TStringList list;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const std::string name(hostName);
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) return {};
  for (addrinfo* a = result; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    // The address is stored in network byte order, so its bytes read in memory order are already
    // the four parts from left to right.
    const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr.s_addr);
    const std::string text = rtl::Format("%d.%d.%d.%d", {b[0], b[1], b[2], b[3]});
    if (list.IndexOf(text) < 0) list.Add(text);
  }
  ::freeaddrinfo(result);
  return list.CommaText();
}

std::string LocalIPList() {
  TNetworkUse use;
  char host[200] = {};
  // The last byte is kept out of the call and stays zero, so even a cut-off name is terminated.
  if (::gethostname(host, sizeof(host) - 1) != 0) {
    // errno is taken first, before formatting the message can change it.
    const uint32_t code = os::SetLastErrorFromErrno(errno);
    throw rtl::EOSError(
        rtl::Format("System Error.  Code: %d.\r\n%s", {code, os::SysErrorMessage(code)}), code);
  }
  return HostIPList(host);
}

}  // namespace qx
