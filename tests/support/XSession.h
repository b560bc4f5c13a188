#pragma once
// An X server of a test's own (Xvfb) and the programs that run on it, for end-to-end tests of
// the real launcher window. Every program is stopped before the server goes.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/ServerProcess.h"

// Polls `done` every 200 ms until it holds or `limit` passes; its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit);

class XSession {
public:
    // False with `why` when Xvfb cannot start.
    bool Start(int width, int height, std::string& why);

    const std::string& display() const { return display_; }

    // `program` with DISPLAY set (and `environment`, which overrides the test's own), as a
    // command for /usr/bin/env.
    std::vector<std::string> Command(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& environment = {}) const;

    // Runs `program` on the display and waits (at most a minute).
    ProgramResult Run(const std::string& program, const std::vector<std::string>& args) const;

    // Starts `program` on the display in the background; stopped with the session.
    BackgroundProgram& Spawn(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& environment = {});

    ~XSession();

private:
    BackgroundProgram server_;
    std::string display_;
    std::vector<std::unique_ptr<BackgroundProgram>> programs_;
};
