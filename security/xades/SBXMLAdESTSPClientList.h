// The list of time-stamping clients a time-stamp property or the XAdES signer asks for tokens.
// It stands alone so that the engine's header can hold lists by value; its members are defined
// with the time-stamp properties (SBXMLAdESTimestamp.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace selvaro {

class TElCustomTSPClient;

// Time-stamping clients. A list made with ownItems frees its clients on Delete, Clear and its
// own end; one made without borrows them.
class TElCustomTSPClientList {
 public:
  explicit TElCustomTSPClientList(bool ownItems = false) : FOwnItems(ownItems) {}
  TElCustomTSPClientList(const TElCustomTSPClientList&) = delete;
  TElCustomTSPClientList& operator=(const TElCustomTSPClientList&) = delete;

  // The new index; -1 for none, which is not added.
  int32_t Add(TElCustomTSPClient* client);
  // None is not inserted; 724995 for an index outside 0..Count.
  void Insert(int32_t index, TElCustomTSPClient* client);
  // 724995 outside 0..Count-1.
  void Delete(int32_t index);
  void Clear() { FTSPClients.clear(); }
  int32_t Count() const { return static_cast<int32_t>(FTSPClients.size()); }
  TElCustomTSPClient* GetTSPClient(int32_t index) const;
  bool GetOwnItems() const { return FOwnItems; }

 private:
  struct ClientRelease {
    bool Own;
    void operator()(TElCustomTSPClient* client) const;
  };
  using Entry = std::unique_ptr<TElCustomTSPClient, ClientRelease>;
  std::vector<Entry> FTSPClients;
  bool FOwnItems;
};

}  // namespace selvaro
