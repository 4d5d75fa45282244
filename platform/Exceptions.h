#pragma once
// Failures of the platform layer. Every failure the system raises derives
// from Exception, whose what() is the exact text a user or caller sees.
#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

// A text that is not a number of the expected form.
class EConvertError : public Exception {
    using Exception::Exception;
};

// Stream failures: EFOpenError when a file cannot be opened, EReadError and
// EWriteError when ReadBuffer/WriteBuffer move fewer bytes than asked.
class EStreamError : public Exception {
    using Exception::Exception;
};
class EFOpenError : public EStreamError {
    using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
    using EStreamError::EStreamError;
};
