#pragma once
// Dialogs awaited by a task instead of run modally: the dialog is opened with open(), the task
// suspends, and the executor's other tasks go on until the user answers.
#include "PrintAgentCore/Foundation/Tasks.hpp"

class QAbstractButton;
class QDialog;
class QMessageBox;

namespace orvane {

// Opens `dialog` and completes with its result code once it has finished (QDialog::Rejected
// when it is destroyed first). Cancelling the awaiting task closes the dialog as Cancel with
// reject(); the task then ends as cancelled. The caller keeps ownership of the dialog and must
// await on the thread of the QApplication.
Task<int> awaitDialog(QDialog& dialog);

// The same for a message box: the button the user chose, or nullptr when the box closed
// without one (rejected, or destroyed).
Task<QAbstractButton*> awaitDialog(QMessageBox& box);

}  // namespace orvane
