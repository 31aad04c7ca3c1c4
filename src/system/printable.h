// Text from outside (file names, header tags, script arguments, what another
// program wrote) made safe to print on a terminal, so that it can neither
// move the cursor, rewrite a line, ring, hide what follows nor break one
// message into several lines.
#pragma once

#include <string>
#include <string_view>

namespace vorlix::sys {

// Every control byte (below 0x20, DEL, and the C1 controls U+0080..U+009F),
// the characters that reorder or hide text unseen (zero-width U+200B..U+200F,
// bidirectional U+202A..U+202E and U+2066..U+2069, each of their bytes), and
// every byte that is not part of well-formed UTF-8 becomes a visible
// escape: \n, \r, \t, \e, \xNN otherwise. Printable ASCII and well-formed
// UTF-8 stay as they are, so escaping twice changes nothing: a message may
// quote outside text escaped where a NUL would otherwise cut it short, and be
// escaped again as a whole where it is printed.
std::string printable(std::string_view text);

}  // namespace vorlix::sys
