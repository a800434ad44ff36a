// The services of the engine that the virtual-drive archive code reaches
// through interfaces: set while the engine runs.
#pragma once

void VDArcServices_Register();
void VDArcServices_Unregister();
