/*
 * Runs a private Xvfb server and launches programs on its display through /usr/bin/env with
 * DISPLAY set. Start must succeed before Command, Run or Spawn are used, because display_ stays
 * empty until then. Spawned programs are owned by the session and are stopped in the destructor.
 */
#include "support/XSession.h"

#include <gtest/gtest.h>

#include <thread>

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The condition is checked once more after the deadline, so one that became true
            // during the last 200 ms sleep still counts.
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

bool XSession::Start(int width, int height, std::string& why) {
    const std::string xvfb = FindProgram({"/usr/bin/Xvfb"});
    if (xvfb.empty()) {
        why = "Xvfb is not installed";
        return false;
    }
    // For 1280 by 800 this builds "1280x800x24", a 24-bit screen.
    const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -displayfd 1 makes Xvfb pick a free display number and write it to its standard output,
    // which is read as the first line below. -nolisten tcp keeps the server on local connections
    // only.
    if (!server_.Start(xvfb, {"-displayfd", "1", "-screen", "0", geometry, "-nolisten", "tcp"},
                       why)) {
        return false;
    }
    const std::string number = server_.WaitForFirstLine(30);
    if (number.empty()) {
        why = "Xvfb did not start: " + server_.Output();
        return false;
    }
    display_ = ":" + number;
    return true;
}

std::vector<std::string> XSession::Command(const std::string& program,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& environment) const {
    // This builds {"DISPLAY=:N", extra assignments..., program, args...}. env applies the
    // assignments in order, so a later entry in `environment` wins over an earlier one.
    std::vector<std::string> command = {"DISPLAY=" + display_};
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

ProgramResult XSession::Run(const std::string& program,
                            const std::vector<std::string>& args) const {
    return RunProgram("/usr/bin/env", Command(program, args), {}, 60);
}

BackgroundProgram& XSession::Spawn(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& environment) {
    // Each program is held by unique_ptr, so the reference returned stays valid when the vector
    // grows.
    programs_.push_back(std::make_unique<BackgroundProgram>());
    std::string error;
    EXPECT_TRUE(programs_.back()->Start("/usr/bin/env", Command(program, args, environment), error))
        << error;
    return *programs_.back();
}

XSession::~XSession() {
    while (!programs_.empty()) {
        // Popping from the back stops the programs in the reverse order of Spawn, and all of them
        // stop before server_ is destroyed.
        programs_.pop_back();  // stopped before the server goes
    }
}
