// Reconstructed picture output.
#pragma once

namespace quelvo {

void open_field_pairing_store();
void close_field_pairing_store();

} // namespace quelvo
