#pragma once
// A loopback TCP proxy in front of a real server that breaks chosen answers: the answer to a
// request whose first bytes match a prefix ("GET /big.pak.bz2", "POST /download.php") is cut
// (both connections closed) or stalled (nothing more is passed on until Release) after a
// number of its bytes, headers included. Other answers pass untouched, so the same fault
// can be put in front of patchserver and of nginx.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FaultProxy {
public:
    enum class Fault { None, Cut, Stall };

    // Listens on a free loopback port and forwards to 127.0.0.1:targetPort.
    explicit FaultProxy(int targetPort);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    // "http://127.0.0.1:<port>/".
    std::string BaseAddress() const;

    // From now on, answers to requests starting with `requestPrefix` meet `fault` after
    // `afterBytes` of their bytes. Fault::None lets everything through.
    void Set(Fault fault, std::string requestPrefix, int64_t afterBytes);
    // Lets the answers stalled now go on.
    void Release();
    // Answers stalled now; answers that met a fault since the start.
    int Stalled() const;
    int Faulted() const;

private:
    void AcceptLoop();
    void Serve(int client);

    int listener_ = -1;
    int port_ = 0;
    int targetPort_;
    mutable std::mutex lock_;
    std::condition_variable released_;
    Fault fault_ = Fault::None;
    std::string prefix_;
    int64_t after_ = 0;
    uint64_t releases_ = 0;
    int stalled_ = 0;
    int faulted_ = 0;
    bool stopping_ = false;
    std::vector<int> sockets_;  // open connections, shut down when the proxy stops
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// The port of a base address "http://HOST:PORT/".
int PortOf(const std::string& baseAddress);
