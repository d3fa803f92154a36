// The message box after a failed run: why, in Russian, what to do, and under
// "Подробнее" the run's English diagnostic lines for a support request.
#pragma once

#include <QString>
#include <QTranslator>

class QMessageBox;
class QWidget;

// Opens the box over parent, window-modal and without blocking; it deletes
// itself when closed. Hands it back for tests.
QMessageBox* showRunFailure(QWidget* parent, const QString& cause, const QString& hint, const QString& diagnostics);

// Qt's message boxes in Russian where the window shows them: the details
// button reads "Подробнее", with no translation files to ship.
class MessageBoxTexts : public QTranslator {
public:
    using QTranslator::QTranslator;
    bool isEmpty() const override { return false; }
    QString translate(
        const char* context, const char* sourceText, const char* disambiguation = nullptr, int n = -1) const override;
};
