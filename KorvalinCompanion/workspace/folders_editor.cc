/*
 * Draws the card of one library's folders and turns clicks into calls on a FoldersEditing object,
 * which holds the state behind the card. Its changed signal, the running state and the scan status
 * lead back to Refresh, which sets the fixed widgets, rebuilds the rows when their content differs
 * and then brings the message boxes in line with the pending questions. The folder dialogs are
 * coroutines that wait for a window-modal dialog, so the window may be gone by the time they go
 * on; a QPointer is looked at before anything else is touched.
 */
#include "KorvalinCompanion/workspace/folders_editor.h"

#include <sys/stat.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCoroSignal>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include "KorvalinCompanion/core/config_model.h"
#include "KorvalinCompanion/widgets/companion_card.h"
#include "KorvalinCompanion/workspace/workspace_rules.h"
#include "KorvalinCompanion/workspace/workspace_style.h"
#include "internal/base/strings.h"

namespace korvalin::companion::workspace {
namespace {

using widgets::FontRole;

// Sets the dialog up without opening it. The caller opens it and calls deleteLater after use; a
// parent that goes first takes it along. The non-native form has to stay, because
// DialogFolderChooser looks for the item views inside the dialog and a native one has none to
// find.
QFileDialog* MakeDirectoryDialog(QWidget* parent, const QString& title) {
  auto* dialog = new QFileDialog(parent, title);
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setLabelText(QFileDialog::Accept, QStringLiteral("选择"));
  dialog->setLabelText(QFileDialog::Reject, QStringLiteral("取消"));
  dialog->setWindowModality(Qt::WindowModal);
  return dialog;
}

}  // namespace

// The coroutine lambda captures nothing: captures live in the lambda object, which a suspended
// coroutine does not keep alive. What it needs after the wait has to be a parameter taken by
// value, like `current`.
FolderChooser DialogFolderChooser() {
  return [](QWidget* parent, std::vector<std::string> current)
             -> QCoro::Task<std::optional<std::vector<std::string>>> {
    QPointer<QFileDialog> dialog = MakeDirectoryDialog(parent, QStringLiteral("添加目录"));
    // The non-native dialog picks one folder in directory mode; its views
    // take several when told so.
    for (auto* view : dialog->findChildren<QAbstractItemView*>()) {
      // Header views are item views as well, so the casts narrow the change to lists and trees.
      if (qobject_cast<QListView*>(view) != nullptr || qobject_cast<QTreeView*>(view) != nullptr) {
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
      }
    }
    // open returns at once, and no event is handled before the wait below begins, so the finished
    // signal cannot slip by in between.
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    if (dialog.isNull()) co_return std::nullopt;
    const QStringList files = dialog->selectedFiles();
    // deleteLater rather than delete, because the coroutine can go on from within the dialog's own
    // finished signal.
    dialog->deleteLater();
    if (result != QDialog::Accepted) co_return std::nullopt;
    std::vector<std::string> chosen;
    for (const QString& file : files) chosen.push_back(file.toStdString());
    // The result is the whole new list, not just the additions: current /a with /a and /b chosen
    // gives /a, /b.
    co_return core::MergePaths(current, chosen);
  };
}

// Unlike the chooser above, this leaves the views' selection mode alone and returns the path as
// the dialog gives it, with no merge. The empty check also guards front(), which must not be
// called on an empty list.
QCoro::Task<std::optional<std::string>> ChooseFolder(QWidget* parent, QString message) {
  QPointer<QFileDialog> dialog = MakeDirectoryDialog(parent, message);
  dialog->open();
  const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
  if (dialog.isNull()) co_return std::nullopt;
  const QStringList files = dialog->selectedFiles();
  dialog->deleteLater();
  if (result != QDialog::Accepted || files.isEmpty()) co_return std::nullopt;
  co_return files.front().toStdString();
}

// Checks for a directory first, since openUrl would hand a plain file to whatever application
// opens its type. stat follows links, so a link to a folder counts, and an empty path fails there
// and gives false. fromLocalFile keeps characters such as # in a folder name from being read as
// parts of a URL.
bool RevealInFileManager(const std::string& path) {
  const std::string trimmed(base::TrimSpace(path));
  struct stat st {};
  if (::stat(trimmed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(trimmed)));
}

// The editing object is a child of this widget and goes with it. The fixed widgets are created
// before the signals are connected, and the first Refresh comes last, because it touches each of
// them.
FoldersEditor::FoldersEditor(model::CompanionAppModel& model, model::LibraryAdminModel& libraries,
                             const core::CompanionPalette& palette, QWidget* parent)
    : QWidget(parent),
      model_(model),
      palette_(palette),
      editing_(new FoldersEditing(model, libraries, this)),
      chooser_(DialogFolderChooser()) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new widgets::CompanionCard(palette_, QStringLiteral("已授权访问目录"), this);
  outer->addWidget(card);
  QVBoxLayout* content = card->ContentLayout();
  content->setSpacing(10);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(8);
  add_ = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogNewFolder),
                         QStringLiteral("添加目录"), this);
  StyleProminent(add_, palette_);
  connect(add_, &QPushButton::clicked, this, [this] { AddFolders(); });
  organize_all_ = new QPushButton(QStringLiteral("全部整理"), this);
  StyleBordered(organize_all_, palette_);
  // The pending folders are read at the click, not when the button was last refreshed, so the list
  // matches the state at that moment.
  connect(organize_all_, &QPushButton::clicked, this,
          [this] { editing_->organize(editing_->pendingPaths()); });
  busy_ = new QProgressBar(this);
  // A range of 0 to 0 makes the bar run without a percentage, as a save reports no progress here.
  busy_->setRange(0, 0);
  busy_->setFixedWidth(60);
  busy_->setTextVisible(false);
  busy_->setAccessibleName(QStringLiteral("正在保存"));
  actions->addWidget(add_);
  actions->addWidget(organize_all_);
  actions->addWidget(busy_);
  actions->addStretch(1);
  content->addLayout(actions);

  stopped_hint_ = MakeLabel(QStringLiteral("启动服务后可添加或整理这些目录。"), FontRole::kBody,
                            palette_.TextSecondary(), this);
  content->addWidget(stopped_hint_);
  // The rows have a holder and layout of their own, so RebuildRows can empty that layout without
  // disturbing the labels around it.
  rows_ = new QWidget(this);
  rows_layout_ = new QVBoxLayout(rows_);
  rows_layout_->setContentsMargins(0, 0, 0, 0);
  rows_layout_->setSpacing(8);
  content->addWidget(rows_);
  empty_ = MakeLabel(QString(), FontRole::kBody, palette_.TextSecondary(), this);
  content->addWidget(empty_);
  error_ = MakeLabel(QString(), FontRole::kCallout, palette_.Warning(), this);
  content->addWidget(error_);

  connect(editing_, &FoldersEditing::changed, this, &FoldersEditor::Refresh);
  connect(&model_, &model::CompanionAppModel::isRunningChanged, this, &FoldersEditor::Refresh);
  connect(&model_, &model::CompanionAppModel::scanStatusChanged, this, &FoldersEditor::Refresh);
  Refresh();
}

// The paths are read before the dialog opens, and the editor may be destroyed while it is up,
// hence the check before editing_ is used again. A cancelled choice is passed on as nothing. No
// member is touched after the last wait, so it needs no second check.
QCoro::Task<void> FoldersEditor::AddFolders() {
  QPointer<FoldersEditor> self(this);
  std::optional<std::vector<std::string>> chosen =
      co_await chooser_(this, editing_->directoryPaths());
  if (self.isNull()) co_return;
  co_await editing_->addFolders(std::move(chosen));
}

// Derives the card from the current state alone, so it can run at any time and repeatedly. Adding
// and organising need a running service and no save under way; the busy bar and the stopped hint
// show which of the two is in the way.
void FoldersEditor::Refresh() {
  const bool running = model_.isRunning();
  const bool saving = editing_->saving();
  add_->setEnabled(!saving && running);
  const bool any_pending = !editing_->pendingPaths().empty();
  organize_all_->setVisible(any_pending);
  organize_all_->setEnabled(!saving && running);
  busy_->setVisible(saving);
  stopped_hint_->setVisible(!running);
  const bool empty = editing_->directoryPaths().empty();
  empty_->setVisible(empty);
  SetText(empty_,
          running
              ? QStringLiteral("还没有普通文件夹。可点上方添加，或在下方接入系统「照片」。")
              : QStringLiteral("还没有普通文件夹。启动服务后即可添加；系统「照片」也在下方接入。"));
  error_->setVisible(editing_->rowError().has_value());
  SetText(error_, Q(editing_->rowError().value_or("")));
  RebuildRows();
  SyncDialogs();
}

// Rebuilds the rows only when their signature differs from the last one built. A refresh that
// changes nothing in them thus leaves keyboard focus and selected path text alone. Anything new
// that a row displays or depends on must go into the signature, or the row keeps its old look.
void FoldersEditor::RebuildRows() {
  const bool running = model_.isRunning();
  const bool saving = editing_->saving();
  const std::vector<std::string> paths = editing_->directoryPaths();
  // Starts with two letters: "r-" is running and idle, "rS" running during a save, "s-" stopped. A
  // line per folder follows with path, badge text and state index; the index tells apart states
  // whose badge reads the same but whose buttons differ.
  std::string signature = std::string(running ? "r" : "s") + (saving ? "S" : "-");
  std::vector<core::DirectoryRowState> states;
  for (const std::string& path : paths) {
    states.push_back(editing_->rowState(path));
    signature += "\n" + path + "\t" + RowBadgeText(states.back()) + "\t" +
                 std::to_string(states.back().index());
  }
  if (signature == rows_signature_) return;
  rows_signature_ = signature;

  // takeAt hands over the layout item but not its widget, so both are released here. The widget
  // goes through deleteLater, because a click on a row's own button can lead to this rebuild while
  // that button is still sending its signal.
  while (QLayoutItem* item = rows_layout_->takeAt(0)) {
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string path = paths[i];
    const core::DirectoryRowState& state = states[i];
    auto* row = new QFrame(rows_);
    // The name limits the style sheet to the row's frame. QLabel derives from QFrame, so a bare
    // QFrame rule would draw the box around each label in the row too.
    row->setObjectName(QStringLiteral("folderRow"));
    row->setStyleSheet(
        QStringLiteral("QFrame#folderRow { %1 }").arg(BoxStyle(palette_, 10, 0.7, 0.45)));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);

    auto* icon = new QLabel(row);
    icon->setPixmap(style()->standardIcon(QStyle::SP_DirIcon).pixmap(18, 18));
    icon->setFixedSize(28, 28);
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(BoxStyle(palette_, 7, 0.8, 0.55));
    layout->addWidget(icon);

    const std::string abbreviated = core::AbbreviatingHomeDirectory(path);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(MakeLabel(Q(FolderTitle(path, abbreviated)), FontRole::kBodySemibold,
                               palette_.TextPrimary(), row, false));
    QLabel* path_label = MakeLabel(Q(abbreviated), FontRole::kCaption, palette_.TextSecondary(),
                                   row, false, /*monospaced=*/true);
    path_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(path_label);
    layout->addLayout(texts, 1);

    core::RGBColor badge_color = palette_.TextSecondary();
    QString tooltip;
    // Running and organised folders get a colour of their own; the other states keep the secondary
    // one. An empty tooltip shows nothing.
    if (std::holds_alternative<core::row::Running>(state)) badge_color = palette_.Accent();
    if (const auto* organized = std::get_if<core::row::Organized>(&state)) {
      badge_color = palette_.Positive();
      tooltip = organized->at
                    ? QStringLiteral("最近一次完整整理的时间。之后新加的照片要再整理一次才会进来。")
                    : QStringLiteral("升级前整理过，没有记下完成时间");
    }
    auto* badge = new QLabel(Q(RowBadgeText(state)), row);
    badge->setFont(widgets::PaletteFont(FontRole::kCaptionMedium));
    badge->setStyleSheet(
        QStringLiteral("color: %1; background: %2; border: 1px solid %3; "
                       "border-radius: 9px; padding: 2px 9px;")
            .arg(Css(badge_color), Css(badge_color, 0.14), Css(badge_color, 0.55)));
    badge->setToolTip(tooltip);
    badge->setWordWrap(std::holds_alternative<core::row::Unavailable>(state));
    layout->addWidget(badge);

    // A running folder offers stop, an interrupted or pending one organise, and the remaining
    // states neither. Stop is not tied to the saving flag, so it can be pressed during a save. The
    // handlers hold their own copy of the path, as the list it came from ends with this method.
    if (std::holds_alternative<core::row::Running>(state)) {
      auto* stop = new QPushButton(QStringLiteral("停止"), row);
      StyleBordered(stop, palette_);
      connect(stop, &QPushButton::clicked, this, [this, path] { editing_->stopOrganizing(path); });
      layout->addWidget(stop);
    } else if (std::holds_alternative<core::row::Interrupted>(state) ||
               std::holds_alternative<core::row::Pending>(state)) {
      auto* organize = new QPushButton(QStringLiteral("整理"), row);
      StyleBordered(organize, palette_);
      organize->setEnabled(!saving && running);
      connect(organize, &QPushButton::clicked, this, [this, path] { editing_->organize({path}); });
      layout->addWidget(organize);
    }

    // Stays enabled with the service stopped, because it touches nothing but the local disk.
    auto* open = new QPushButton(QStringLiteral("打开"), row);
    StyleBordered(open, palette_);
    open->setToolTip(QStringLiteral("在 Finder 中打开"));
    open->setAccessibleName(QStringLiteral("打开文件夹"));
    open->setAccessibleDescription(Q(path));
    connect(open, &QPushButton::clicked, this, [path] {
      // A folder that has gone opens nothing, which the row already shows.
      [[maybe_unused]] const bool opened = RevealInFileManager(path);
    });
    layout->addWidget(open);

    auto* remove = new QPushButton(QStringLiteral("✕"), row);
    remove->setFlat(true);
    remove->setFixedSize(24, 24);
    remove->setAccessibleName(QStringLiteral("移除目录"));
    remove->setAccessibleDescription(Q(path));
    remove->setStyleSheet(QStringLiteral("color: %1; border: none; background: transparent;")
                              .arg(Css(palette_.TextSecondary())));
    remove->setEnabled(!saving && running);
    // Only records the request; SyncDialogs asks the question once pendingRemove is set.
    connect(remove, &QPushButton::clicked, this, [this, path] { editing_->requestRemove(path); });
    layout->addWidget(remove);
    rows_layout_->addWidget(row);
  }
}

// Makes the message boxes follow the pending state. The visibility test keeps repeated refreshes
// from stacking boxes, and it still lets a new question open while an answered box is hidden and
// waiting to be deleted.
void FoldersEditor::SyncDialogs() {
  if (editing_->pendingRemove() && (remove_dialog_.isNull() || !remove_dialog_->isVisible())) {
    auto* dialog = new QMessageBox(
        QMessageBox::Warning, QStringLiteral("移除这个目录？"),
        QStringLiteral("不会删除磁盘上的照片。这个图库的手机将不能再访问它。已经整理的数据会保留，"
                       "以后加回来不用重新整理。如果现在有手机连着，它们会马上看不到这里的照片。"),
        QMessageBox::NoButton, this);
    QPushButton* remove = dialog->addButton(QStringLiteral("移除"), QMessageBox::DestructiveRole);
    dialog->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Whatever is not the remove button counts as a cancel, Escape and closing the window
    // included.
    connect(dialog, &QMessageBox::finished, this, [this, dialog, remove] {
      if (dialog->clickedButton() == remove) {
        editing_->confirmRemove();
      } else {
        editing_->cancelRemove();
      }
    });
    remove_dialog_ = dialog;
    dialog->open();
  } else if (!editing_->pendingRemove() && !remove_dialog_.isNull() &&
             remove_dialog_->isVisible()) {
    // The question was settled elsewhere. Closing the box also runs the handler above, in its
    // cancel branch.
    remove_dialog_->close();
  }

  if (editing_->pendingRestart() && (restart_dialog_.isNull() || !restart_dialog_->isVisible())) {
    auto* dialog = new QMessageBox(QMessageBox::Question, QStringLiteral("需要重启服务"),
                                   QStringLiteral("需要重启服务，已连接的手机会短暂断开。"),
                                   QMessageBox::NoButton, this);
    QPushButton* restart = dialog->addButton(QStringLiteral("重启并保存"), QMessageBox::AcceptRole);
    dialog->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QMessageBox::finished, this, [this, dialog, restart] {
      // The restart takes the pending roots before the dismissal runs, so a
      // confirmed restart never rolls back.
      if (dialog->clickedButton() == restart) editing_->restartAndSave();
      // Reached after either button. It relies on a QCoro task running at once up to its first
      // suspension, so restartAndSave has already begun; with the two calls swapped, the cancel
      // would come before the restart could take the roots.
      editing_->cancelRestart();
    });
    restart_dialog_ = dialog;
    dialog->open();
  }
}

}  // namespace korvalin::companion::workspace
