// The dialog "Настройки": the user's API key and where the service's site offers it.
#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>
#include <memory>

namespace Ui {
class DialogUI;
}

class ApiKeyDialog : public QDialog {
    Q_OBJECT

public:
    // site: the service's address; its host names the profile page in the hint.
    ApiKeyDialog(const QString& apiKey, const QUrl& site);
    ~ApiKeyDialog() override;

    // The key exactly as typed.
    QString apiKey() const;

private:
    std::unique_ptr<Ui::DialogUI> ui;
};
