#pragma once
// A case of the typed readers' tests: a text in its common form, edited into
// one that a typed reader must leave to the general reader.

#include <string>

namespace webproxy::test {

struct Declined {
    const char* name;
    std::string from;  // a part of the text in its common form
    std::string to;    // what it becomes
};

}  // namespace webproxy::test
