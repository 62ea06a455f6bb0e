// Exceptions that end a command.
//
// Every error the program reports is printed as "<ClassName>: <message>", so
// each class carries the name users see. Declare new classes with
// ZARNU_DECLARE_EXCEPTION next to the code that raises them.
#pragma once

#include <exception>
#include <string>

namespace zarnu {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

#define ZARNU_DECLARE_EXCEPTION(Name, Base)                                  \
  class Name : public Base {                                                 \
   public:                                                                   \
    using Base::Base;                                                        \
    const char* ClassName() const noexcept override { return #Name; }        \
  }

ZARNU_DECLARE_EXCEPTION(EStreamError, Exception);
ZARNU_DECLARE_EXCEPTION(EReadError, EStreamError);     // "Stream read error"
ZARNU_DECLARE_EXCEPTION(EWriteError, EStreamError);    // "Stream write error"
ZARNU_DECLARE_EXCEPTION(EFOpenError, EStreamError);    // a file that cannot be opened
ZARNU_DECLARE_EXCEPTION(EFCreateError, EStreamError);  // a file that cannot be created
ZARNU_DECLARE_EXCEPTION(EConvertError, Exception);     // a number that cannot be read
ZARNU_DECLARE_EXCEPTION(EOutOfMemory, Exception);
ZARNU_DECLARE_EXCEPTION(EAbstractError, Exception);
ZARNU_DECLARE_EXCEPTION(EAssertionFailed, Exception);
ZARNU_DECLARE_EXCEPTION(EArgumentError, Exception);    // a command line that cannot run
ZARNU_DECLARE_EXCEPTION(EContainerError, Exception);   // a damaged or foreign container
ZARNU_DECLARE_EXCEPTION(EIntegrityError, Exception);   // restored data differs from the original

inline constexpr const char* kStreamReadError = "Stream read error";
inline constexpr const char* kStreamWriteError = "Stream write error";

}  // namespace zarnu
