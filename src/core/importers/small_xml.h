// A small non-validating XML parser for the one XML export the importers read. It builds a tree of elements
// with their attributes and text, skips comments, processing instructions and the declaration, keeps CDATA
// text, resolves the predefined and numeric character references, and refuses every "<!" construct other
// than comments and CDATA, so that no entity of the file's own can ever expand. Nesting is bounded.
// Refusals are ImportFormatException.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringView>

namespace zelvon {

struct XmlElement {
    QString name;                      // exactly as written, prefixes included
    QMap<QString, QString> attributes; // references resolved; a repeated attribute keeps its last value
    QList<XmlElement> children;        // in document order
    QString text;                      // all character data directly inside, in order, concatenated

    // The first child of exactly that name, or null.
    const XmlElement* child(QStringView childName) const;
    // The text of that first child, or the empty text.
    QString childText(QStringView childName) const;
    // The children of exactly that name, in order.
    QList<const XmlElement*> all(QStringView childName) const;
};

// At most this many elements are open at once.
inline constexpr int kMaxXmlDepth = 256;

// The root element of the document.
XmlElement parseXml(QStringView text);

} // namespace zelvon
