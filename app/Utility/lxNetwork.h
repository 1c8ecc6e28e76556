// The machine's network addresses. The network layer is started on first use and stopped
// after the last, counted under a process-wide lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qx {

// Counted start and stop of the network layer: the first start and the last stop reach the
// layer; a stop without a start does nothing.
void NetworkStart();
void NetworkStop();
// How many starts are open.
int NetworkStartCount();

// What starting and stopping the layer does; the platform's sockets need nothing, so the
// default hooks do nothing. Tests install their own; an empty hook restores the default.
// A start hook that raises leaves the count unchanged.
void SetNetworkHooks(std::function<void()> start, std::function<void()> stop);

// The machine's IPv4 addresses as comma text ("192.168.1.5,10.0.0.2"): the addresses the
// host name resolves to, each once, in the resolver's order. Empty when the name does not
// resolve; a failing gethostname raises EOSError.
std::string LocalIPList();
// The same for a given host name.
std::string HostIPList(std::string_view hostName);

}  // namespace qx
