#pragma once
// Asio's reactor keeps a record (about 170 bytes) for every descriptor open at once, and
// never frees it: its pool only grows to the highest number ever open together. Allocated
// one at a time as connections arrive, each record lands among that connection's
// short-lived blocks, and once they are freed it keeps their page resident: thousands of
// closed connections would leave megabytes the allocator cannot give back. Growing the
// pool ahead of demand, in batches, keeps the records together on their own pages.
// Only the loop's thread uses it.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <utility>

class DescriptorRecords {
  public:
    explicit DescriptorRecords(boost::asio::any_io_executor executor)
        : executor_(std::move(executor)) {}

    // Called with the number of connections open; grows the pool when it runs low.
    void expect(std::size_t open);

  private:
    boost::asio::any_io_executor executor_;
    std::size_t reserved_ = 0;
};
