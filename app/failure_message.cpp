#include "failure_message.h"

#include <QMessageBox>

QMessageBox* showRunFailure(QWidget* parent, const QString& cause, const QString& hint, const QString& diagnostics)
{
    auto* box = new QMessageBox(QMessageBox::Warning, QObject::tr("Ошибка прошивки"), cause, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setInformativeText(hint);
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
