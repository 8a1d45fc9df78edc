// platform/guid.h - the 16-byte GUID record as the system lays it out.
#pragma once

struct platform_guid {
    unsigned data1;         // Data1, 32 bits
    unsigned short data2;   // Data2
    unsigned short data3;   // Data3
    unsigned char data4[8]; // Data4
};
