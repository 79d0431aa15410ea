// Registration of instsim's VXI-11 core channel with a portmapper that
// runs already (the system's rpcbind), so clients that ask it find the core
// port. Registering first removes what an earlier run left behind.
// Synchronous, every step under `timeout`; failures throw std::string.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace instsim {

void RegisterCoreChannel(const std::string& host, uint16_t portmapper_port, uint16_t core_port,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
// Removes the core channel's registration; answers whether one was removed.
bool UnregisterCoreChannel(const std::string& host, uint16_t portmapper_port,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

}  // namespace instsim
