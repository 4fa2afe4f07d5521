// The hand-written export fixtures of the importer tests, read from tests/data/importers.
#pragma once

#include <QFile>
#include <QString>

#include "core/importers/import_record.h"

namespace zelvon::test {

// The bytes of tests/data/importers/<path>, as an input named after the file. Fails the test when missing.
inline ImportInput fixtureInput(const QString& path) {
    QFile file(QStringLiteral(ZELVON_TEST_DATA_DIR "/importers/") + path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing fixture " << path.toStdString();
        return {};
    }
    const QByteArray data = file.readAll();
    return ImportInput{Bytes(data.begin(), data.end()), path.section(u'/', -1)};
}

} // namespace zelvon::test
