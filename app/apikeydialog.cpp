#include "apikeydialog.h"

#include "ui_apikeydialog.h"

namespace {

const QString kProfilePath = QStringLiteral("/p/profile/");

}  // namespace

ApiKeyDialog::ApiKeyDialog(const QString& apiKey, const QUrl& site)
    : ui(std::make_unique<Ui::DialogUI>())
{
    ui->setupUi(this);
    // The profile page is only offered over https, whatever scheme the service uses.
    QUrl profilePage;
    profilePage.setScheme(QStringLiteral("https"));
    profilePage.setHost(site.host());
    profilePage.setPath(kProfilePath);
    ui->label_2->setText(ui->label_2->text().arg(
        profilePage.toString(QUrl::FullyEncoded).toHtmlEscaped(), (site.host() + kProfilePath).toHtmlEscaped()));
    ui->lineEdit->setText(apiKey);
}

ApiKeyDialog::~ApiKeyDialog() = default;

QString ApiKeyDialog::apiKey() const
{
    return ui->lineEdit->text();
}
