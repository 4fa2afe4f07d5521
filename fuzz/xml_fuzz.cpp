// Any bytes as an XML export: decode and parse. Only refusals may come out, and no tree is deeper than the
// nesting limit.
#include <cstdint>
#include <cstdlib>

#include "core/importers/import_record.h"
#include "core/importers/small_xml.h"
#include "core/importers/text_decoding.h"

using namespace zelvon;

namespace {

int depthOf(const XmlElement& element) {
    int deepest = 0;
    for (const XmlElement& child : element.children)
        deepest = std::max(deepest, depthOf(child));
    return deepest + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const XmlElement root = parseXml(decodeText(ByteView(data, size)));
        if (depthOf(root) > kMaxXmlDepth)
            std::abort();
        root.childText(u"Root");
        root.all(u"Entry");
    } catch (const ImportFormatException&) {
    }
    return 0;
}
