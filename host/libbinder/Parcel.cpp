// Parcel: typed, bounds-checked reads and writes in the API 28 layout.
#include <binder/IInterface.h>
#include <binder/IPCThreadState.h>
#include <binder/IServiceManager.h>
#include <binder/Parcel.h>
#include <binder/ProcessState.h>
#include <binder/Status.h>
#include <binder/BpBinder.h>
#include <binder/ParcelDump.h>
#include <binder/HostInstance.h>
