// The tray icon's images: one shipped image per status, and the badge of development builds.
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>

#include <set>

#include "OrvanePrintAgent/StatusItem.hpp"

namespace orvane {
namespace {

using Connection = AgentStatus::Connection;

// Unpaired, removed, and one paired status for each connection named in the loop. The list is
// written by hand, so a new Connection value is tested only once it is added here.
std::vector<AgentStatus> everyStatus() {
  std::vector<AgentStatus> all{AgentStatus::unpaired(), AgentStatus::removed("Removed.")};
  for (Connection c : {Connection::connecting, Connection::connected, Connection::unreachable, Connection::osprelInactive,
                       Connection::updateRequired})
    all.push_back(AgentStatus::paired("Corner Shop", c));
  return all;
}

// A pixel counts as soon as its alpha is above zero, so faint edge pixels count too.
int opaquePixels(const QImage& image, int fromRow = 0) {
  int n = 0;
  for (int y = fromRow; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) n += qAlpha(image.pixel(x, y)) > 0;
  return n;
}

TEST(StatusIcon, EveryStatusHasAnImageOfItsOwn) {
  std::set<QByteArray> seen;
  for (const auto& status : everyStatus()) {
    SCOPED_TRACE(status.symbolName());
    QImage image = StatusItem::icon(status.symbolName(), false).pixmap(22, 22).toImage();
    // QIcon may hand back a smaller pixmap than asked for, or an empty one, so the size is settled
    // before pixels are counted.
    ASSERT_EQ(image.size(), QSize(22, 22));
    EXPECT_GT(opaquePixels(image), 20) << "no shipped image for this symbol";
    QByteArray bytes(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes());
    EXPECT_TRUE(seen.insert(bytes).second) << "two statuses share one image";
  }
}

TEST(StatusIcon, DevelopmentBuildsCarryTheBadge) {
  for (int size : {16, 22, 32}) {
    SCOPED_TRACE(size);
    QImage plain = StatusItem::icon("printer.fill", false).pixmap(size, size).toImage();
    QImage dev = StatusItem::icon("printer.fill", true).pixmap(size, size).toImage();
    // The badge is a red band across the lower part of the image.
    const QColor lowerLeft = dev.pixelColor(1, size - 2);
    EXPECT_GT(lowerLeft.red(), 150);
    EXPECT_LT(lowerLeft.green(), 80);
    // The plain image is transparent at this point, so the red read above comes from the badge.
    EXPECT_EQ(plain.pixelColor(1, size - 2).alpha(), 0);
    // For sizes 16, 22 and 32 the counted rows start at 10, 14 and 21.
    EXPECT_GT(opaquePixels(dev, size * 2 / 3), opaquePixels(plain, size * 2 / 3));
  }
}

TEST(StatusIcon, ToolTipAndAccessibleTextFollowEveryChange) {
  StatusItem item(nullptr, nullptr, QStringLiteral("Label Desk"), false);
  // One item goes through the whole list, so text left over from the previous status would show as
  // a mismatch.
  for (const auto& status : everyStatus()) {
    item.show(status);
    EXPECT_EQ(item.toolTip().toStdString(), status.title());
    EXPECT_EQ(item.accessibleText().toStdString(), "Label Desk: " + status.title());
    EXPECT_EQ(item.symbolName(), status.symbolName());
  }
}

}  // namespace
}  // namespace orvane
