// The dialog that follows a firmware download and lets the user cancel it.
#pragma once

#include <QProgressDialog>

class ProgressDialog : public QProgressDialog {
    Q_OBJECT

public:
    explicit ProgressDialog(QWidget* parent = nullptr);
    ~ProgressDialog() override;

public slots:
    void networkReplyProgress(qint64 bytesRead, qint64 totalBytes);
};
