// Prints the protocol catalogue of the library.
#include <iostream>

int main() {
    std::cout << "olvista protocol catalogue\n";
    return 0;
}
