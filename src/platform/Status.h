#pragma once
// Status: how an operation that can fail ended, as a value. Success is a null pointer, so
// returning it costs nothing; a failure carries the system error number (errno, or 0 when the
// failure is not a system error), the subject it concerns (a path, an address; may be empty)
// and a message. Its text is "subject: message", or the message alone without a subject:
//
//   Status status = MakeDirectories(path);
//   if (!status.ok()) {
//       MessageBox(status.ToString(), std::to_string(status.code()), MessageIcon::Error);
//   }
//
// Every system error's text is built here, from errno, by FromErrno. A Status that a caller
// means to ignore says so with IgnoreError().

#include <memory>
#include <string>

// Text of errno `error` ("No such file or directory").
std::string ErrorText(int error);

class [[nodiscard]] Status {
public:
    // Success.
    Status() noexcept = default;
    Status(const Status& other) : state_(other.state_ ? new State(*other.state_) : nullptr) {}
    Status& operator=(const Status& other);
    Status(Status&&) noexcept = default;
    Status& operator=(Status&&) noexcept = default;

    // A system call failed with errno `code` on `subject`. The message is the system's text for
    // the code, after `doing` and ": " when given ("cannot create the folder: Permission
    // denied").
    static Status FromErrno(int code, std::string subject, const std::string& doing = {});

    // A failure that is not a system error (damaged content, a limit, a refused name).
    static Status Failed(std::string message, std::string subject = {});

    bool ok() const { return state_ == nullptr; }
    // The system error number, 0 for success and for failures that are not system errors.
    int code() const { return state_ ? state_->code : 0; }
    const std::string& subject() const;
    // The reason without the subject ("" for success).
    const std::string& message() const;
    // "subject: message", or the message alone; "" for success.
    std::string ToString() const;

    // The same failure about `outer`: the subject becomes `outer`, followed by ": " and the
    // previous subject when there was one. Success stays success.
    Status About(const std::string& outer) &&;

    // The same failure (code and subject) told with another message, which usually quotes
    // message(): "cannot keep its owner (" + status.message() + ")".
    Status Reworded(std::string message) const;

    // Marks a failure that the caller ignores on purpose.
    void IgnoreError() const {}

private:
    struct State {
        int code;
        std::string subject;
        std::string message;
    };
    explicit Status(State state) : state_(new State(std::move(state))) {}

    std::unique_ptr<State> state_;
};
