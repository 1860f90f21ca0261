#include <libsigrok/libsigrok.h>

int main()
{
    return 0;
}
