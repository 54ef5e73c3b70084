#pragma once
#include <QString>

namespace orvane::PairingPages {

// A name from the server flattened to one line for a dialog: separators, controls and most
// format characters become one space (never two in a row), a soft hyphen goes, and the
// joiners and tag characters of emoji sequences stay. Nothing is trimmed.
QString oneLine(const QString& text);

}  // namespace orvane::PairingPages
