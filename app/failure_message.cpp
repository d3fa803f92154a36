#include "failure_message.h"

#include <QMessageBox>

namespace {

// The cause and the hint are clauses, as the command line prints them after a
// colon; the box shows each as a sentence.
QString sentence(QString text)
{
    if (text.isEmpty()) {
        return text;
    }
    text[0] = text[0].toUpper();
    return text.endsWith(QLatin1Char('.')) ? text : text + QLatin1Char('.');
}

}  // namespace

QMessageBox* showRunFailure(QWidget* parent, const QString& cause, const QString& hint, const QString& diagnostics)
{
    auto* box = new QMessageBox(
        QMessageBox::Warning, QObject::tr("Ошибка прошивки"), sentence(cause), QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setInformativeText(sentence(hint));
    box->setDetailedText(diagnostics);
    box->setWindowModality(Qt::WindowModal);
    box->open();
    return box;
}

QString MessageBoxTexts::translate(const char* context, const char* sourceText, const char*, int) const
{
    if (qstrcmp(context, "QMessageBox") != 0) {
        return {};
    }
    if (qstrcmp(sourceText, "Show Details...") == 0) {
        return QStringLiteral("Подробнее");
    }
    if (qstrcmp(sourceText, "Hide Details...") == 0) {
        return QStringLiteral("Скрыть подробности");
    }
    return {};
}
