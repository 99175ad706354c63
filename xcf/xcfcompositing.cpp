#include "xcfimageformat.h"

void XCFImageFormat::compositeLayer(XcfDocument &document)
{
    Q_UNUSED(document);
}
