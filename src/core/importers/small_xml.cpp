/*
 * Turns XML text into a tree of elements in one forward pass, without recursion. parseXml jumps
 * from one "<" to the next, adds the text between to the innermost open element, and keeps a stack
 * of open elements that start tags push and end tags pop. readAttributes fills in the attributes
 * of a start tag and is lenient, while broken structure ends the parse with an
 * ImportFormatException. The lookups on XmlElement then search direct children only.
 */
#include "core/importers/small_xml.h"

#include <vector>

#include "core/importers/import_record.h"
#include "core/importers/text_decoding.h"

namespace zelvon {

namespace {

[[noreturn]] void unreadable() {
    throw ImportFormatException(QStringLiteral("That XML file could not be read."));
}

// Accepts Unicode white space, so a no-break space also separates names.
bool isSpace(QChar c) {
    return c.isSpace();
}

// Runs on pieces already cut out of the markup, so a decoded "<" or quotation mark cannot start a
// tag or end a value.
QString resolved(QStringView raw) {
    return decodeEntities(raw.toString());
}

// Attributes of a start tag: every `name = "value"` or `name = 'value'`, names being runs of characters other
// than white space and "="; anything between them that does not have this form is passed over.
void readAttributes(QStringView tag, QMap<QString, QString>& attributes) {
    const qsizetype n = tag.size();
    // Where a quotation mark of each kind is known to have no partner from there on.
    qsizetype noDoubleFrom = n;
    qsizetype noSingleFrom = n;
    qsizetype i = 0;
    while (i < n) {
        if (isSpace(tag[i]) || tag[i] == u'=') {
            ++i;
            continue;
        }
        qsizetype nameEnd = i;
        while (nameEnd < n && !isSpace(tag[nameEnd]) && tag[nameEnd] != u'=')
            ++nameEnd;
        // Any start inside this run reaches the same end and fails or succeeds alike: go on after the run.
        qsizetype k = nameEnd;
        while (k < n && isSpace(tag[k]))
            ++k;
        if (k >= n || tag[k] != u'=') {
            // A word without a value is dropped: in `checked id="7"`, "checked" is skipped and id
            // is still read.
            i = nameEnd;
            continue;
        }
        ++k;
        while (k < n && isSpace(tag[k]))
            ++k;
        if (k >= n || (tag[k] != u'"' && tag[k] != u'\'')) {
            // Only the name is given up, not what follows: `a=b="x"` drops a and then reads b as
            // "x".
            i = nameEnd;
            continue;
        }
        const QChar quote = tag[k];
        qsizetype& noPartnerFrom = quote == u'"' ? noDoubleFrom : noSingleFrom;
        qsizetype close = -1;
        if (k + 1 < noPartnerFrom) {
            close = tag.indexOf(quote, k + 1);
            if (close < 0)
                noPartnerFrom = k + 1;
        }
        if (close < 0) {
            i = nameEnd;
            continue;
        }
        // A repeated name keeps its last value, because insert replaces the earlier one.
        attributes.insert(tag.mid(i, nameEnd - i).toString(), resolved(tag.mid(k + 1, close - k - 1)));
        i = close + 1;
    }
}

} // namespace

// The pointer refers into this element's children, so it must not outlive them or a change to that
// list.
const XmlElement* XmlElement::child(QStringView childName) const {
    for (const XmlElement& c : children)
        if (c.name == childName)
            return &c;
    return nullptr;
}

// A missing child and one without text both give an empty string; use child() to tell them apart.
QString XmlElement::childText(QStringView childName) const {
    const XmlElement* c = child(childName);
    return c ? c->text : QString();
}

QList<const XmlElement*> XmlElement::all(QStringView childName) const {
    QList<const XmlElement*> out;
    for (const XmlElement& c : children)
        if (c.name == childName)
            out.append(&c);
    return out;
}

XmlElement parseXml(QStringView text) {
    if (text.startsWith(QChar(0xFEFF)))
        text = text.mid(1);
    const qsizetype n = text.size();
    std::optional<XmlElement> root;
    // The open elements, innermost last. Each lives in its parent's children (or is the root), which do not
    // change while it is open.
    std::vector<XmlElement*> open;
    qsizetype pos = 0;
    while (true) {
        const qsizetype lt = text.indexOf(u'<', pos);
        const qsizetype chunkEnd = lt < 0 ? n : lt;
        // Text outside the root is dropped. Pieces around a child are joined: `<a>x<b/>y</a>`
        // gives a the text "xy".
        if (!open.empty() && chunkEnd > pos)
            open.back()->text.append(resolved(text.mid(pos, chunkEnd - pos)));
        if (lt < 0)
            break;
        const QStringView rest = text.mid(lt);
        // Comments and CDATA also begin with "<!", so both must be tested before the general "<!"
        // branch refuses them.
        if (rest.startsWith(u"<!--")) {
            const qsizetype end = text.indexOf(u"-->", lt + 4);
            if (end < 0)
                unreadable();
            pos = end + 3;
        } else if (rest.startsWith(u"<![CDATA[")) {
            const qsizetype end = text.indexOf(u"]]>", lt + 9);
            if (end < 0)
                unreadable();
            // Added without decoding: inside CDATA, "&amp;" stays five characters.
            if (!open.empty())
                open.back()->text.append(text.mid(lt + 9, end - lt - 9));
            pos = end + 3;
        } else if (rest.startsWith(u"<?")) {
            const qsizetype end = text.indexOf(u"?>", lt + 2);
            if (end < 0)
                unreadable();
            pos = end + 2;
        } else if (rest.startsWith(u"<!")) {
            // Reached by a DOCTYPE too, even one that declares no entities.
            throw ImportFormatException(
                QStringLiteral("That XML file declares its own entities, which the importer does not read."));
        } else if (rest.startsWith(u"</")) {
            const qsizetype gt = text.indexOf(u'>', lt + 2);
            if (gt < 0 || open.empty())
                unreadable();
            // Must name the innermost open element, so `<a><b></a>` is refused; trimming lets `</a
            // >` match.
            if (text.mid(lt + 2, gt - lt - 2).trimmed() != open.back()->name)
                unreadable();
            open.pop_back();
            pos = gt + 1;
        } else {
            // A start tag ends at the first ">" outside quotation marks.
            qsizetype gt = lt + 1;
            // Null while outside quotation marks, else the mark that must close the value: in `<a
            // t="1>2">` the first ">" is passed over.
            QChar quote;
            for (; gt < n; ++gt) {
                const QChar c = text[gt];
                if (!quote.isNull()) {
                    if (c == quote)
                        quote = QChar();
                } else if (c == u'"' || c == u'\'') {
                    quote = c;
                } else if (c == u'>') {
                    break;
                }
            }
            if (gt >= n)
                unreadable();
            QStringView tag = text.mid(lt + 1, gt - lt - 1);
            const bool selfClosing = tag.endsWith(u'/');
            if (selfClosing)
                tag.chop(1);
            qsizetype nameEnd = 0;
            while (nameEnd < tag.size() && !isSpace(tag[nameEnd]) && tag[nameEnd] != u'/' && tag[nameEnd] != u'>')
                ++nameEnd;
            if (nameEnd == 0)
                unreadable();
            XmlElement element;
            element.name = tag.first(nameEnd).toString();
            readAttributes(tag.mid(nameEnd), element.attributes);
            XmlElement* placed = nullptr;
            if (open.empty()) {
                if (root)
                    unreadable();
                root = std::move(element);
                placed = &*root;
            } else {
                // Appending may move earlier siblings in memory, but those are already closed and
                // no longer on the stack. The pointer must be taken after the append.
                open.back()->children.append(std::move(element));
                placed = &open.back()->children.last();
            }
            if (!selfClosing) {
                open.push_back(placed);
                // Checked after the push, so exactly kMaxXmlDepth open elements pass. Self-closing
                // elements are not counted and may sit one level deeper.
                if (open.size() > static_cast<std::size_t>(kMaxXmlDepth))
                    throw ImportFormatException(QStringLiteral("That XML file is nested too deeply."));
            }
            pos = gt + 1;
        }
    }
    // Refuses input with no element at all, such as empty text, and input that ends with elements
    // still open.
    if (!root || !open.empty())
        unreadable();
    return std::move(*root);
}

} // namespace zelvon
