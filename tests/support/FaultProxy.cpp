/*
 * Implements FaultProxy. One acceptor thread takes loopback connections and starts a Serve thread
 * for each; that thread opens its own connection to the target and relays both ways with poll. The
 * fault from Set, the release counter, the stall and fault counts and the list of open sockets are
 * shared under lock_. The destructor uses that list and stopping_ to wake every blocked thread
 * before joining them.
 */
#include "support/FaultProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace {

bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; a send of 0 bytes or an
        // error gives false.
        ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool StartsRequest(std::string_view bytes) {
    for (std::string_view method : {"GET ", "POST ", "HEAD "}) {
        if (bytes.substr(0, method.size()) == method) {
            return true;
        }
    }
    return false;
}

}  // namespace

int PortOf(const std::string& baseAddress) {
    size_t colon = baseAddress.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(baseAddress.c_str() + colon + 1);
}

FaultProxy::FaultProxy(int targetPort) : targetPort_(targetPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system pick a free port, which getsockname reads back; if any step fails,
    // port_ stays 0.
    sockaddr_in addr = Loopback(0);
    socklen_t length = sizeof(addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::listen(listener_, 64) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        port_ = ntohs(addr.sin_port);
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultProxy::~FaultProxy() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        // Shutting down the relayed sockets makes the blocked poll and recv calls in Serve return.
        for (int fd : sockets_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    released_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // The acceptor is joined before threads_ because only the acceptor adds to that list.
    acceptor_.join();
    ::close(listener_);
    for (std::thread& t : threads_) {
        t.join();
    }
}

std::string FaultProxy::BaseAddress() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void FaultProxy::Set(Fault fault, std::string requestPrefix, int64_t afterBytes) {
    std::lock_guard guard(lock_);
    fault_ = fault;
    prefix_ = std::move(requestPrefix);
    after_ = afterBytes;
}

void FaultProxy::Release() {
    {
        std::lock_guard guard(lock_);
        ++releases_;
        stalled_ = 0;  // at once: a test that waits for the next stall must not see these
    }
    released_.notify_all();
}

int FaultProxy::Stalled() const {
    std::lock_guard guard(lock_);
    return stalled_;
}

int FaultProxy::Faulted() const {
    std::lock_guard guard(lock_);
    return faulted_;
}

void FaultProxy::AcceptLoop() {
    for (;;) {
        int client = ::accept(listener_, nullptr, nullptr);
        std::lock_guard guard(lock_);
        // stopping_ is checked under the lock that guards threads_, so no Serve thread starts
        // after the destructor has set it.
        if (client < 0 || stopping_) {
            if (client >= 0) {
                ::close(client);
            }
            if (stopping_) {
                return;
            }
            // A failed accept while the proxy runs is retried.
            continue;
        }
        threads_.emplace_back([this, client] { Serve(client); });
    }
}

void FaultProxy::Serve(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target = Loopback(targetPort_);
    {
        std::lock_guard guard(lock_);
        sockets_.push_back(client);
        sockets_.push_back(server);
    }
    Fault armed = Fault::None;  // the fault waiting in the current answer
    int64_t left = 0;           // bytes of it that still pass before the fault
    if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0) {
        std::vector<char> buffer(65536);
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        bool open = true;
        while (open && ::poll(fds, 2, -1) > 0) {
            if (fds[0].revents != 0) {
                ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    break;
                }
                std::string_view bytes(buffer.data(), static_cast<size_t>(n));
                std::lock_guard guard(lock_);
                // The prefix is compared with the start of each chunk read from the client; a
                // matching request arms the fault and restarts the countdown, and any other
                // request on the same connection disarms it.
                if (fault_ != Fault::None && !prefix_.empty() &&
                    bytes.substr(0, prefix_.size()) == prefix_) {
                    armed = fault_;
                    left = after_;
                } else if (StartsRequest(bytes)) {
                    armed = Fault::None;
                }
                open = SendAll(server, buffer.data(), bytes.size());
            }
            if (open && fds[1].revents != 0) {
                ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    break;
                }
                // With afterBytes 100 and answer chunks of 60 and 70 bytes, the first passes whole
                // leaving 40; the second passes 40 bytes and then meets the fault, and a stall
                // sends its other 30 after a release.
                if (armed == Fault::None || n <= left) {
                    // While unarmed, left may go negative; it is reset whenever a fault is armed.
                    left -= n;
                    open = SendAll(client, buffer.data(), static_cast<size_t>(n));
                    continue;
                }
                open = SendAll(client, buffer.data(), static_cast<size_t>(left));
                std::unique_lock guard(lock_);
                ++faulted_;
                if (armed == Fault::Cut) {
                    // Leaving the loop closes both connections with the rest of the answer unsent.
                    break;
                }
                ++stalled_;
                const uint64_t releases = releases_;
                // Waits for any Release after this point, or for the proxy to stop; Release zeroes
                // stalled_ itself instead of each waiter decrementing it.
                released_.wait(guard, [&] { return stopping_ || releases_ != releases; });
                // Each armed answer stalls at most once; the rest of it and later chunks pass
                // freely.
                armed = Fault::None;
                guard.unlock();
                open = open && SendAll(client, buffer.data() + left, static_cast<size_t>(n - left));
            }
        }
    }
    std::lock_guard guard(lock_);
    // The sockets leave sockets_ before they are closed, so the destructor never shuts down a
    // number that has already been closed and possibly reused.
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), client), sockets_.end());
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), server), sockets_.end());
    ::close(client);
    ::close(server);
}
