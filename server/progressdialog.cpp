#include "progressdialog.h"

ProgressDialog::ProgressDialog(QWidget* parent)
    : QProgressDialog(parent)
{
    setWindowTitle(tr("Download Progress"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setMinimum(0);
    setValue(0);
    setMinimumDuration(0);
}

ProgressDialog::~ProgressDialog() = default;

void ProgressDialog::networkReplyProgress(qint64 bytesRead, qint64 totalBytes)
{
    setMaximum(static_cast<int>(totalBytes));
    setValue(static_cast<int>(bytesRead));
}
