#include "settings_file_check.h"

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <iterator>

namespace {

// The program's own file holds a few short values.
constexpr qint64 kLargestReadableFile = 64 * 1024;

// Values QSettings decodes with QDataStream, whose readers trust their bytes: a
// stored list claiming billions of items throws std::bad_alloc, lists nested
// thousands deep overflow the stack, and some of QtGui's types crash on a cut
// stream. The program never writes either kind.
const QStringList kStreamedValueMarkers { QStringLiteral("@Variant("), QStringLiteral("@DateTime(") };

constexpr char kSimpleEscapes[][2] = { { 'a', '\a' }, { 'b', '\b' }, { 'f', '\f' }, { 'n', '\n' }, { 'r', '\r' },
    { 't', '\t' }, { 'v', '\v' }, { '"', '"' }, { '?', '?' }, { '\'', '\'' }, { '\\', '\\' } };

int digitValue(char ch, int base)
{
    const int value = ch >= '0' && ch <= '9' ? ch - '0'
        : ch >= 'a' && ch <= 'f'             ? ch - 'a' + 10
        : ch >= 'A' && ch <= 'F'             ? ch - 'A' + 10
                                             : base;
    return value < base ? value : -1;
}

// The file's text with the INI escapes undone the way QSettings undoes them in a
// value: quotes dropped, \x and octal escapes as the character they name, a
// backslash before a line end joining the lines, an unknown escape dropped.
QString unescaped(const QByteArray& raw)
{
    QString text;
    text.reserve(raw.size());
    int i = 0;
    while (i < raw.size()) {
        const char ch = raw.at(i++);
        if (ch == '"') {
            continue;
        }
        if (ch != '\\') {
            text += QChar(static_cast<uchar>(ch));
            continue;
        }
        if (i == raw.size()) {
            break;
        }
        const char escape = raw.at(i++);
        const auto simple = std::find_if(std::begin(kSimpleEscapes), std::end(kSimpleEscapes),
            [escape](const char(&pair)[2]) { return pair[0] == escape; });
        if (simple != std::end(kSimpleEscapes)) {
            text += QLatin1Char((*simple)[1]);
            continue;
        }
        const bool hex = escape == 'x' && i < raw.size() && digitValue(raw.at(i), 16) >= 0;
        const bool octal = digitValue(escape, 8) >= 0;
        if (!hex && !octal) {
            if ((escape == '\n' || escape == '\r') && i < raw.size() && (raw.at(i) == '\n' || raw.at(i) == '\r')
                && raw.at(i) != escape) {
                ++i;
            }
            continue;
        }
        const int base = hex ? 16 : 8;
        unsigned value = hex ? 0 : static_cast<unsigned>(digitValue(escape, 8));
        for (; i < raw.size() && digitValue(raw.at(i), base) >= 0; ++i) {
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digitValue(raw.at(i), base));
        }
        text += QChar(static_cast<ushort>(value));
    }
    return text;
}

// Looked for anywhere, not only where a value starts: a text holding a marker in
// its middle is set aside too, which costs nothing but a default.
bool holdsStreamedValue(const QByteArray& raw)
{
    const QString text = unescaped(raw);
    return std::any_of(kStreamedValueMarkers.begin(), kStreamedValueMarkers.end(),
        [&text](const QString& marker) { return text.contains(marker); });
}

}  // namespace

bool settingsFileReadable(const QString& path)
{
    QFile file(path);
    if (file.size() > kLargestReadableFile || !file.open(QIODevice::ReadOnly)) {
        return false;
    }
    return !holdsStreamedValue(file.readAll());
}
