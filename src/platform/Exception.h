#pragma once
// The exception family that content errors inside a pass and at start-up are raised with.
// They are caught once, at the top of a pass or of start-up, and shown in the standard
// error box (ShowException in MessageBox.h).

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// A text that was expected to hold a number and does not.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// An index outside a list.
class EListError : public Exception {
public:
    using Exception::Exception;
};
