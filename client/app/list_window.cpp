#include "client/app/list_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>

#include "client/app/client.h"
#include "client/app/header_window.h"
#include "client/app/look.h"
#include "client/core/command_set.h"
#include "client/core/reply_fields.h"
#include "client/kit/client_kit.h"
#include "client/kit/profiles.h"
#include "client/kit/qt/kit_windows.h"
#include "wire/frame.h"

namespace app {
namespace {

constexpr const char* kHeader =
    "     Date        Expires     Class               Key                 "
    "Topic";
constexpr int kNoticePollMs = 250;
constexpr int kLiveRole = Qt::UserRole + 1;

constexpr int kColumnGap = 4;
constexpr int kIdGap = 8;

// Draws a row's picture and its TAB-separated fields at the tab stops, each
// clipped a gap before the next column; the topic, before the identifier,
// is shortened with an ellipsis and ends a wider gap before it.
class RowDelegate : public QStyledItemDelegate {
 public:
  RowDelegate(QObject* parent, QVector<int> stops)
      : QStyledItemDelegate(parent), stops_(std::move(stops)) {}

  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem o = option;
    initStyleOption(&o, index);
    const bool selected = o.state & QStyle::State_Selected;
    p->save();
    p->fillRect(o.rect, selected ? o.palette.highlight() : o.palette.base());
    const QPixmap pic = index.data(Qt::DecorationRole).value<QPixmap>();
    if (!pic.isNull())
      p->drawPixmap(o.rect.left() + 2,
                    o.rect.top() + (o.rect.height() - pic.height()) / 2, pic);
    p->setPen(selected ? o.palette.highlightedText().color()
                       : o.palette.text().color());
    const QFontMetrics fm(o.font);
    const QStringList fields =
        index.data(Qt::DisplayRole).toString().split('\t');
    for (int i = 0; i < fields.size() && i < stops_.size(); ++i) {
      const bool topic = i + 2 == stops_.size();
      const int gap = topic ? kIdGap : kColumnGap;
      const int right = i + 1 < stops_.size()
                            ? o.rect.left() + stops_[i + 1] - gap
                            : o.rect.right();
      const int left = o.rect.left() + stops_[i];
      if (right <= left) continue;
      // Only the topic is long enough to need its ellipsis; the short
      // columns before it are drawn as they fit.
      p->drawText(QRect(left, o.rect.top(), right - left, o.rect.height()),
                  Qt::AlignVCenter | Qt::AlignLeft,
                  topic ? fm.elidedText(fields[i], Qt::ElideRight, right - left)
                        : fields[i]);
    }
    p->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    s.setHeight(std::max(s.height(), 14));
    return s;
  }

 private:
  QVector<int> stops_;
};

// Delete and Enter on the list do what the Delete and Edit buttons do.
class ListKeys : public QObject {
 public:
  ListKeys(QObject* parent, std::function<void()> erase,
           std::function<void()> edit)
      : QObject(parent), erase_(std::move(erase)), edit_(std::move(edit)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress)
      return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() & ~Qt::KeypadModifier)
      return QObject::eventFilter(watched, event);
    switch (key->key()) {
      case Qt::Key_Delete:
        erase_();
        return true;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        edit_();
        return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> erase_, edit_;
};

}  // namespace

ListWindow::ListWindow(Client& client) : client_(client) {
  setObjectName("formListMsgs");
  setWindowTitle("Pelmora");
  paintGrey(this);
  setFixedSize(tw(9405), tw(3450));

  auto* label = new QLabel(kHeader, this);
  label->setObjectName("Label1");
  label->setGeometry(twRect(75, 75, 7215, 240));

  QFrame* panel = insetPanel(this, "Panel3D1", QRect(75, 300, 9240, 2640));
  list_ = new QListWidget(panel);
  list_->setObjectName("List");
  list_->setGeometry(twRect(15, 15, 9210, 2610));
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setFont(label->font());

  // Column stops under the header's words, relative to the list.
  const QFontMetrics fm(label->font());
  const QString header = kHeader;
  const int shift = label->x() - (panel->x() + list_->x());
  QVector<int> stops;
  for (const char* word : {"Date", "Expires", "Class", "Key", "Topic"})
    stops << shift + fm.horizontalAdvance(header.left(header.indexOf(word)));
  stops[0] = std::max(stops[0], 18);  // room for the picture
  // The identifier, last, at the right end so that the topic has the room
  // between; it has a heading of its own over it.
  const int idWidth = fm.horizontalAdvance("99999999999") + kIdGap;
  stops << list_->width() - list_->verticalScrollBar()->sizeHint().width() -
               idWidth;
  list_->setItemDelegate(new RowDelegate(list_, stops));
  auto* idLabel = new QLabel("ID", this);
  idLabel->setObjectName("LabelId");
  idLabel->setGeometry(panel->x() + list_->x() + stops.back(), label->y(),
                       idWidth, label->height());

  auto* cNew = pictureButton(this, "Command3D1", Glyph::newPage, "New",
                             QRect(2250, 3000, 1170, 390));
  auto* cEdit = pictureButton(this, "Command3D2", Glyph::pencil, "Edit",
                              QRect(3495, 3000, 1170, 390));
  auto* cDelete = pictureButton(this, "Command3D3", Glyph::cross, "Delete",
                                QRect(4740, 3000, 1170, 390));
  auto* cClose = pictureButton(this, "Command3D4", Glyph::door, "Close",
                               QRect(5985, 3000, 1170, 390));
  auto* bNew = accessButton(this, "bNew", "&New", QRect(1680, 3780, 1155, 375));
  auto* bEdit =
      accessButton(this, "bEdit", "&Edit", QRect(1680, 4260, 1155, 375));
  auto* bDelete =
      accessButton(this, "bDelete", "&Delete", QRect(1680, 4740, 1155, 375));
  auto* bClose =
      accessButton(this, "bClose", "&Close", QRect(1680, 5220, 1155, 375));

  for (auto [name, crossed, x] : {std::tuple{"bmpActive", false, 225},
                                  std::tuple{"bmpDeleted", true, 0}}) {
    auto* bmp = new QLabel(this);
    bmp->setObjectName(name);
    bmp->setPixmap(pagePicture(crossed));
    bmp->setGeometry(tw(x), tw(3000), 14, 12);
    bmp->hide();
  }
  auto* callback = new QWidget(this);
  callback->setObjectName("CallBack1");
  callback->hide();
  notices_ = new QTimer(callback);
  notices_->setObjectName("noticeTimer");
  notices_->setInterval(kNoticePollMs);
  connect(notices_, &QTimer::timeout, this,
          [this] { client_.kit.pollNotices(); });

  for (QPushButton* b : {cNew, bNew})
    connect(b, &QPushButton::clicked, this, [this] { newMailing(); });
  for (QPushButton* b : {cEdit, bEdit})
    connect(b, &QPushButton::clicked, this, [this] { editSelected(); });
  for (QPushButton* b : {cDelete, bDelete})
    connect(b, &QPushButton::clicked, this, [this] { deleteSelected(); });
  for (QPushButton* b : {cClose, bClose})
    connect(b, &QPushButton::clicked, this, [this] { close(); });
  connect(list_, &QListWidget::itemDoubleClicked, this,
          [this] { editSelected(); });
  list_->installEventFilter(new ListKeys(
      list_, [this] { deleteSelected(); }, [this] { editSelected(); }));
  setTabOrder(list_, cNew);
  setTabOrder(cNew, cEdit);
  setTabOrder(cEdit, cDelete);
  setTabOrder(cDelete, cClose);
  client_.addHelpKey(this);
}

bool ListWindow::startUp() {
  if (!client_.kit.registerApp(
          kAppName, [this](const std::string& text) { notice(text); }))
    return false;
  QDir::setCurrent(QString::fromStdString(client_.kit.appDirectory()));
  client_.kit.startup();
  if (!connectHost()) {
    client_.kit.unregisterApp();
    return false;
  }
  kit::restorePlacement(this, "formListMsgs");
  refreshList();
  notices_->start();
  return true;
}

bool ListWindow::connectHost() {
  auto profile = kit::findProfile(kit::loadProfiles(kit::homeDirectory()),
                                  client_.options.profile);
  if (!profile) return false;
  const QString where = QString::fromStdString(profile->host + ":" +
                                               std::to_string(profile->port));
  const QString user = QString::fromStdString(profile->user);
  std::optional<std::string> given;
  if (client_.options.passwordFile) {
    given = kit::passwordFromFile(*client_.options.passwordFile, nullptr);
    if (!given) return false;
  } else {
    given = kit::passwordFromEnvironment();
  }
  if (given)
    return client_.kit.connectTo(profile->host, profile->port, profile->user,
                                 std::move(*given), profile->tls);
  // Asked for: offered again after a refusal, until connected or cancelled.
  QString note;
  for (;;) {
    auto password = kit::askPassword(nullptr, user, where, note);
    if (!password) return false;
    if (client_.kit.connectTo(profile->host, profile->port, profile->user,
                              std::move(*password), profile->tls))
      return true;
    if (client_.kit.lastError().rfind("login refused", 0) != 0) return false;
    note = QString::fromStdString(client_.kit.lastError());
  }
}

void ListWindow::notice(const std::string& text) {
  if (text != wire::kSessionShutdown || ended_) return;
  client_.kit.release();
  close();
}

void ListWindow::setPicture(QListWidgetItem* item, bool live) {
  item->setData(Qt::DecorationRole, pagePicture(!live));
  item->setData(kLiveRole, live);
}

void ListWindow::refreshList() {
  list_->clear();
  core::ListPaging paging;
  bool more = true;
  while (more) {
    const std::string reply = client_.kit.sendCommand(paging.command());
    const std::size_t before = paging.entries().size();
    more = paging.take(reply);
    for (std::size_t i = before; i < paging.entries().size(); ++i) {
      const core::ListEntry& e = paging.entries()[i];
      auto* item = new QListWidgetItem(QString::fromStdString(e.row));
      list_->insertItem(0, item);
      setPicture(item, e.live);
    }
  }
  if (list_->count() > 0) list_->setCurrentRow(0);
}

QListWidgetItem* ListWindow::selectedRow(const char* error) {
  QListWidgetItem* item = list_->currentItem();
  if (item && item->isSelected()) return item;
  kit::showError(this, error);
  return nullptr;
}

void ListWindow::deleteSelected() {
  QListWidgetItem* item = selectedRow("You must select an item to delete!");
  if (!item) return;
  const std::string id = core::rowId(item->text().toStdString());
  const std::string reply = client_.kit.sendCommand(core::kDelCommand + id);
  setPicture(item, core::trimBlanks(reply) != "NO");
}

void ListWindow::editSelected() {
  QListWidgetItem* item = selectedRow("You must select an item to edit!");
  if (!item) return;
  const std::string id = core::rowId(item->text().toStdString());
  const std::string reply = client_.kit.sendCommand(core::kGetCommand + id);
  core::CurrentMailing& m = client_.currentMailing;
  core::fillFromDetail(m, reply);
  m.headerOutcome = core::HeaderOutcome::notSaved;
  m.isExisting = true;
  openHeader();
  if (m.headerOutcome == core::HeaderOutcome::saved) refreshList();
}

void ListWindow::newMailing() {
  core::CurrentMailing& m = client_.currentMailing;
  m.idText = "-1";
  m.headerOutcome = core::HeaderOutcome::notSaved;
  m.isExisting = false;
  openHeader();
  m.text.clear();
  if (m.headerOutcome == core::HeaderOutcome::saved) {
    m.headerOutcome = core::HeaderOutcome::notSaved;
    refreshList();
  }
}

void ListWindow::openHeader() {
  if (ended_) return;
  HeaderWindow header(client_, this);
  header.exec();
}

void ListWindow::closeEvent(QCloseEvent* event) {
  if (ended_) {
    event->accept();
    return;
  }
  ended_ = true;
  notices_->stop();
  kit::rememberPlacement(this, "formListMsgs", false);
  client_.kit.unregisterApp();
  // Any other open window closes with the program.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->reject();
  event->accept();
  if (onEnded) onEnded();
}

}  // namespace app
