// Any text handed to the registry parser either parses, and then formats to
// text that parses back to the same tree, or is refused with a line inside it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/os_error.h"
#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    reg_tree tree;
    reg_diag diag;
    if (reg_parse(text, tree, diag) != OS_OK) {
        std::size_t lines = 1;
        for (char c : text) lines += c == '\n';
        if (diag.line < 1 || static_cast<std::size_t>(diag.line) > lines || diag.message.empty()) std::abort();
        return 0;
    }
    std::string once = reg_format(tree);
    reg_tree again;
    if (reg_parse(once, again, diag) != OS_OK) std::abort();
    if (reg_format(again) != once) std::abort();
    return 0;
}
