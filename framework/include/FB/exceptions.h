// Errors the framework raises towards the page.
#pragma once

#include <stdexcept>
#include <string>

namespace FB {

// An error that reaches the page as a script exception with this message.
struct script_error : std::runtime_error {
    explicit script_error(const std::string& message) : std::runtime_error(message) {}
};

// Arguments of a script call that do not fit the method.
struct invalid_arguments : script_error {
    invalid_arguments() : script_error("Invalid Arguments") {}
    explicit invalid_arguments(const std::string& message) : script_error(message) {}
};

// A script object used after the page or the plug-in dropped it.
struct object_invalidated : script_error {
    object_invalidated() : script_error("The object is no longer valid") {}
};

// A value that cannot be converted to the type asked for.
struct bad_variant_cast : std::bad_cast {
    const char* what() const noexcept override { return "bad cast"; }
};

}  // namespace FB

namespace FB {

// A member the object does not have.
struct invalid_member : script_error {
    explicit invalid_member(const std::string& name) : script_error("No such member: " + name) {}
};

}  // namespace FB
