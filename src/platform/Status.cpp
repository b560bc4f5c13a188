/*
 * Builds and formats failure values. Each failure owns a heap-allocated State, and success is a
 * null pointer, so every accessor tests the pointer first and answers 0 or an empty string for
 * success.
 */
#include "platform/Status.h"

#include <cstring>

std::string ErrorText(int error) {
    return std::strerror(error);
}

Status& Status::operator=(const Status& other) {
    if (this != &other) {
        // Copy assignment makes a new State rather than sharing one. The self-check stops reset
        // from freeing the state it is about to copy.
        state_.reset(other.state_ ? new State(*other.state_) : nullptr);
    }
    return *this;
}

Status Status::FromErrno(int code, std::string subject, const std::string& doing) {
    std::string message = ErrorText(code);
    if (!doing.empty()) {
        message = doing + ": " + message;
    }
    return Status(State{code, std::move(subject), std::move(message)});
}

Status Status::Failed(std::string message, std::string subject) {
    return Status(State{0, std::move(subject), std::move(message)});
}

const std::string& Status::subject() const {
    // A static empty string lets success return a const reference like a failure does.
    static const std::string none;
    return state_ ? state_->subject : none;
}

const std::string& Status::message() const {
    static const std::string none;
    return state_ ? state_->message : none;
}

std::string Status::ToString() const {
    if (!state_) {
        return {};
    }
    return state_->subject.empty() ? state_->message : state_->subject + ": " + state_->message;
}

// This changes the subject in place on an rvalue. For example, subject "a.txt" with outer "/tmp"
// becomes "/tmp: a.txt".
Status Status::About(const std::string& outer) && {
    if (state_) {
        state_->subject = state_->subject.empty() ? outer : outer + ": " + state_->subject;
    }
    return std::move(*this);
}

Status Status::Reworded(std::string message) const {
    if (!state_) {
        return {};
    }
    return Status(State{state_->code, state_->subject, std::move(message)});
}
