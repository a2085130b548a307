#pragma once
// Socket and capability discovery: finding running vantles, their sockets and what they offer.
