// The radio key module: its start function (the service class follows with the binder layer).
#pragma once

// Starts the radio key service when "ro.vendor.433_check_enable" is "true"; always 0.
int radio_key_module();
