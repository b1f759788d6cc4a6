// The store is read from ParamStore_Prod and checked for its magic, the Wi-Fi bit and, on
// boards with Ethernet, the Ethernet bit. A generated address takes its last two octets from
// rand() seeded with the current time.
#include "devtools/mac_store.h"

#include "core/byteorder.h"
#include "flash/params.h"
#include "flash/storage.h"
#include "sysinfo/board.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

// Only the product name "ZEMO" counts as a board with Ethernet; any other name gets false.
bool board_has_ethernet() {
    return strcmp(board_product_name(), "ZEMO") == 0;
}

// Returns 0 only when the read works, the masked first word equals the magic, the Wi-Fi bit is set
// and, when ethernet is true, the Ethernet bit is set; report only decides whether the reason goes
// to stderr.
int mac_store_check(unsigned char store[mac_store_size], bool ethernet, bool report) {
    if (param_read(param_prod, prod_mac_store_offset, store, mac_store_size) < 0) {
        // A failed read leaves the caller's store all zero rather than holding partial bytes.
        memset(store, 0, mac_store_size);
        if (report) fprintf(stderr, "Couldn't read store\n");
        return -1;
    }
    const uint32_t word = load_le32(store);
    const char *fault = nullptr;
    if ((word & mac_store_mask) != mac_store_magic) {
        if (report)
            fprintf(stderr,
                    "Store magic error %x (param->magic & MAC_STORE_MASK) != MAC_STORE_MAGIC\n",
                    word);
        return -1;
    }
    if ((word & mac_store_wifi_bit) == 0)
        fault = "Device should have Wifi bit\n";
    else if (ethernet && (word & mac_store_ethernet_bit) == 0)
        fault = "Device should have Ethernet bit\n";
    if (fault == nullptr) return 0;
    if (report) fputs(fault, stderr);
    return -1;
}

void mac_print(FILE *out, const unsigned char *mac) {
    // Octets print from index 5 down to 0, so given store + mac_store_wifi it prints a text stored
    // by mac_text_to_store in its written order.
    fprintf(out, "%02x:%02x:%02x:%02x:%02x:%02x\n", mac[5], mac[4], mac[3], mac[2], mac[1], mac[0]);
}

int mac_pick(int low, int high, unsigned seed) {
    const int n = high - low + 1;
    // Keeping n between 2 and 256 keeps every index inside values; low 0 and high 255 gives n of
    // 256.
    if (n < 2 || n > 256) return -1;
    int values[256];
    for (int i = 0; i < n; ++i) values[i] = low + i;
    // Reseeding on each call makes the pick depend on seed and range alone.
    srand(seed);
    return values[rand() % (n - 1)];
}

// A 32-bit time() fails from January 2038 on, and no address would be made.
static_assert(sizeof(time_t) == 8, "build with 64-bit time (_TIME_BITS=64)");

int mac_pick_now(int low, int high) {
    const time_t now = time(nullptr);
    // The seed is the time in seconds, so calls within one second pick the same value.
    if (now == static_cast<time_t>(-1)) return -1;
    return mac_pick(low, high, static_cast<unsigned>(now));
}

bool generated_mac_text(char (&text)[mac_text_length + 1], int fifth, int sixth) {
    // A negative octet writes only the prefix; either way the result says whether the text is
    // exactly mac_text_length characters.
    if (fifth < 0 || sixth < 0)
        snprintf(text, sizeof text, "%s", generated_mac_prefix);
    else
        snprintf(text, sizeof text, "%s%02x:%02x", generated_mac_prefix, unsigned(fifth) & 0xFF,
                 unsigned(sixth) & 0xFF);
    return strlen(text) == mac_text_length;
}

bool mac_text_to_store(const char *text, unsigned char store[mac_store_size]) {
    // Octet i comes from the characters at 3*i and 3*i+1, e.g. octet 2 from positions 6 and 7; the
    // character after each pair is not checked.
    if (strlen(text) != mac_text_length) return false;
    unsigned char octets[6];
    for (int i = 0; i < 6; ++i) {
        char pair[3] = {text[3 * i], text[3 * i + 1], '\0'};
        unsigned value;
        if (sscanf(pair, "%02x", &value) != 1) return false;
        octets[i] = static_cast<unsigned char>(value);
    }
    // The text's first octet lands at store[mac_store_wifi + 5] and its sixth at
    // store[mac_store_wifi].
    for (int i = 0; i < 6; ++i) store[mac_store_wifi + 5 - i] = octets[i];
    return true;
}
