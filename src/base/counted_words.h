// Counts in the texts the user reads: the number, a blank, and the word for one, else its plural ("1 group",
// "3 groups"). One rule for every screen and every sentence of the state.
#pragma once

#include <QString>
#include <QStringView>

namespace zelvon {

// `many` defaults to `one` followed by "s".
QString countedWords(long long count, QStringView one, QStringView many = {});

} // namespace zelvon
