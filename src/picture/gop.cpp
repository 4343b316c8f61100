#include "picture/gop.h"

namespace quelvo {

GopEntry *gop_structure = nullptr;

} // namespace quelvo
