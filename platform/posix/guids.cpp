// The published identifiers of the COM and AVIFile interfaces.
#include "com.h"

// Defines interface and class identifiers that differ only in their first field, which the macro
// takes as its argument.
#define OLE_GUID(l) {l, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}}

// The extern matters: a namespace-scope const otherwise has internal linkage in C++, so other
// files could not link to it.
extern "C" const IID IID_IUnknown = OLE_GUID(0x00000000);
extern "C" const IID IID_IClassFactory = OLE_GUID(0x00000001);
extern "C" const IID IID_IMarshal = OLE_GUID(0x00000003);
extern "C" const IID IID_IStream = OLE_GUID(0x0000000C);
extern "C" const IID IID_IPersistFile = OLE_GUID(0x0000010B);
extern "C" const IID IID_IPersist = OLE_GUID(0x0000010C);
extern "C" const IID IID_IAVIFile = OLE_GUID(0x00020020);
extern "C" const IID IID_IAVIStream = OLE_GUID(0x00020021);
extern "C" const CLSID CLSID_StdMarshal = OLE_GUID(0x00000017);
