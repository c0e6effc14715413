// Requests to the PROM device.
#include <sys/ioctl.h>

#include "platform.h"

namespace {

// ioctl is variadic, so its address does not fit prom_ioctl_routine; this wrapper gives it the
// fixed signature that prom_routine needs.
int system_ioctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }

prom_ioctl_routine prom_routine = system_ioctl;

}  // namespace

void set_prom_ioctl(prom_ioctl_routine routine) { prom_routine = routine != nullptr ? routine : system_ioctl; }

int prom_ioctl(int fd, unsigned long request, void* arg) { return prom_routine(fd, request, arg); }
