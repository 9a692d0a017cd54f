// Dialog templates of any shape: the parser must never look outside them.
#include "platform/dlgtemplate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto parsed = platform::ParseDialogTemplate({data, size});
    if (parsed) {
        volatile std::size_t length = 0;
        for (const auto& item : parsed->items)
            length += item.title.text.size();
    }
    return 0;
}
