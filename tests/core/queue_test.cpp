// The frame and packet queue: capacity, order across the wrap of its
// indices, copies that share nothing with the caller, flush, and use from
// two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "core/queue.h"
#include "core/thread.h"
#include "support/support.h"

namespace {

// Payload of record `seq`: its length and bytes both depend on seq.
int payload_size(int seq)
{
    return 16 + seq % 7;
}

uint8_t *make_payload(int seq)
{
    auto *data = static_cast<uint8_t *>(malloc(payload_size(seq)));
    for (int i = 0; i < payload_size(seq); i++)
        data[i] = static_cast<uint8_t>(seq * 31 + i);
    return data;
}

void expect_payload(const uint8_t *data, int32_t size, int seq)
{
    ASSERT_EQ(size, payload_size(seq));
    ASSERT_NE(data, nullptr);
    for (int i = 0; i < size; i++)
        ASSERT_EQ(data[i], static_cast<uint8_t>(seq * 31 + i)) << "byte " << i;
}

// The fields that frames and packets share.
template <typename Record>
Record *make_common(Record *r, int seq)
{
    r->data = make_payload(seq);
    r->size = payload_size(seq);
    r->pts = seq * 0.5;
    r->duration = 0.25 + seq;
    r->media_type = seq % 2;
    return r;
}

template <typename Record>
void expect_common(const Record *r, int seq)
{
    expect_payload(r->data, r->size, seq);
    EXPECT_EQ(r->pts, seq * 0.5);
    EXPECT_EQ(r->duration, 0.25 + seq);
    EXPECT_EQ(r->media_type, seq % 2);
}

struct Frames {
    using Record = velto_frame;
    static constexpr int kMode = 0;
    static Record *create() { return velto_create_frame(); }
    static void destroy(Record *r) { velto_del_frame(r); }
    static Record *slot(kavo_data *q, int i) { return q->frames[i]; }

    static Record *make(int seq)
    {
        Record *f = make_common(create(), seq);
        f->nb_samples = 1000 + seq;
        f->format = seq % 5;
        f->channels = 1 + seq % 3;
        f->width = 640 + seq;
        f->height = 360 + seq;
        for (int i = 0; i < 8; i++)
            f->linesize[i] = seq * 8 + i;
        return f;
    }

    static void expect(const Record *f, int seq)
    {
        SCOPED_TRACE("frame " + std::to_string(seq));
        expect_common(f, seq);
        EXPECT_EQ(f->nb_samples, 1000 + seq);
        EXPECT_EQ(f->format, seq % 5);
        EXPECT_EQ(f->channels, 1 + seq % 3);
        EXPECT_EQ(f->width, 640 + seq);
        EXPECT_EQ(f->height, 360 + seq);
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(f->linesize[i], seq * 8 + i);
    }

    // Gives the record FFmpeg buffers of its own.
    static void hold_refs(Record *f)
    {
        AVFrame *av = f->avframe;
        av->format = AV_SAMPLE_FMT_S16;
        av->nb_samples = 64;
        av_channel_layout_default(&av->ch_layout, 2);
        ASSERT_EQ(av_frame_get_buffer(av, 0), 0);
    }

    // The FFmpeg frame is not copied: the reader's own was only released.
    static void expect_refs_after_read(const Record *f, const Record *)
    {
        EXPECT_EQ(f->avframe->buf[0], nullptr);
        EXPECT_EQ(f->avframe->data[0], nullptr);
    }
};

struct Packets {
    using Record = velto_pkt;
    static constexpr int kMode = 1;
    static Record *create() { return velto_create_pkt(); }
    static void destroy(Record *r) { velto_del_pkt(r); }
    static Record *slot(kavo_data *q, int i) { return q->packets[i]; }

    static Record *make(int seq)
    {
        Record *p = make_common(create(), seq);
        EXPECT_EQ(av_new_packet(p->avpkt, 4), 0);
        memset(p->avpkt->data, seq & 0xff, 4);
        p->avpkt->stream_index = seq;
        return p;
    }

    static void expect(const Record *p, int seq)
    {
        SCOPED_TRACE("packet " + std::to_string(seq));
        expect_common(p, seq);
        ASSERT_NE(p->avpkt, nullptr);
        ASSERT_EQ(p->avpkt->size, 4);
        EXPECT_EQ(p->avpkt->data[0], seq & 0xff);
        EXPECT_EQ(p->avpkt->stream_index, seq);
    }

    static void hold_refs(Record *p)
    {
        av_packet_unref(p->avpkt);
        ASSERT_EQ(av_new_packet(p->avpkt, 4096), 0);
    }

    // The reader's packet was replaced by a reference to the queued data.
    static void expect_refs_after_read(const Record *p, const Record *slot)
    {
        ASSERT_NE(p->avpkt->buf, nullptr);
        EXPECT_EQ(p->avpkt->buf->data, slot->avpkt->buf->data);
        EXPECT_EQ(p->avpkt->size, 4);
    }
};

template <typename Kind>
class Queue : public ::testing::Test {
protected:
    using Record = typename Kind::Record;

    void SetUp() override
    {
        queue = kavo_data_alloc(Kind::kMode);
        ASSERT_NE(queue, nullptr);
        out = Kind::create();
    }
    void TearDown() override
    {
        Kind::destroy(out);
        kavo_data_close(queue);
    }

    int write(int seq)
    {
        Record *r = Kind::make(seq);
        int result = kavo_data_write(queue, r);
        Kind::destroy(r);
        return result;
    }

    // Reads one entry into `out` and checks that it is record `seq`.
    void read_expect(int seq)
    {
        ASSERT_EQ(kavo_data_read(queue, out), 0) << "expected " << seq;
        Kind::expect(out, seq);
    }

    kavo_data *queue = nullptr;
    Record *out = nullptr;
};

using Kinds = ::testing::Types<Frames, Packets>;
TYPED_TEST_SUITE(Queue, Kinds);

TYPED_TEST(Queue, NewQueueIsEmptyAndOwnsItsSlots)
{
    kavo_data *q = this->queue;
    EXPECT_EQ(q->mode, TypeParam::kMode);
    EXPECT_EQ(q->read_index, 0);
    EXPECT_EQ(q->write_index, 0);
    EXPECT_EQ(q->count.load(), 0);
    EXPECT_NE(q->lock, nullptr);
    for (int i = 0; i < KAVO_DATA_CAPACITY; i++) {
        EXPECT_NE(TypeParam::slot(q, i), nullptr);
        // Only the slots of the queue's own kind exist.
        EXPECT_EQ(TypeParam::kMode == 0 ? static_cast<void *>(q->packets[i])
                                        : static_cast<void *>(q->frames[i]),
                  nullptr);
    }
    EXPECT_EQ(kavo_data_write(q, nullptr), -255);
    EXPECT_EQ(kavo_data_read(q, nullptr), -255);
    EXPECT_EQ(kavo_data_write(nullptr, this->out), -255);
    EXPECT_EQ(kavo_data_read(nullptr, this->out), -255);
    EXPECT_EQ(q->count.load(), 0);
}

TYPED_TEST(Queue, ReadFromEmptyQueueLeavesRecordUntouched)
{
    auto *rec = TypeParam::make(7);
    uint8_t *data = rec->data;
    EXPECT_EQ(kavo_data_read(this->queue, rec), -2);
    EXPECT_EQ(rec->data, data);
    TypeParam::expect(rec, 7);

    ASSERT_EQ(this->write(1), 0);
    ASSERT_EQ(kavo_data_flush(this->queue), 0);
    EXPECT_EQ(kavo_data_read(this->queue, rec), -2);
    EXPECT_EQ(rec->data, data);
    TypeParam::expect(rec, 7);
    TypeParam::destroy(rec);
}

TYPED_TEST(Queue, HoldsFiftyAndRefusesTheFiftyFirst)
{
    kavo_data *q = this->queue;
    for (int i = 0; i < KAVO_DATA_CAPACITY; i++)
        ASSERT_EQ(this->write(i), 0) << i;
    EXPECT_EQ(q->count.load(), 50);
    EXPECT_EQ(kavo_data_count(q), 50);
    EXPECT_EQ(q->write_index, 0);
    // Each slot holds the record written into it, readable in place.
    for (int i = 0; i < KAVO_DATA_CAPACITY; i++)
        TypeParam::expect(TypeParam::slot(q, i), i);

    EXPECT_EQ(this->write(99), -2);
    EXPECT_EQ(q->count.load(), 50);
    EXPECT_EQ(q->write_index, 0);
    EXPECT_EQ(q->read_index, 0);
    TypeParam::expect(TypeParam::slot(q, 0), 0);

    this->read_expect(0);
    EXPECT_EQ(this->write(50), 0);
    EXPECT_EQ(this->write(51), -2);
    for (int i = 1; i <= 50; i++)
        this->read_expect(i);
    EXPECT_EQ(kavo_data_read(q, this->out), -2);
    EXPECT_EQ(q->count.load(), 0);
}

// First in, first out, while the indices wrap several times: one by one,
// and in bursts that fill and drain the queue unevenly.
TYPED_TEST(Queue, OrderHoldsAcrossWraps)
{
    kavo_data *q = this->queue;
    for (int i = 0; i < 120; i++) {
        ASSERT_EQ(this->write(i), 0);
        this->read_expect(i);
    }
    EXPECT_EQ(q->write_index, 120 % 50);
    EXPECT_EQ(q->read_index, 120 % 50);

    std::deque<int> model;
    int next = 1000;
    const int bursts[][2] = {{30, 20}, {40, 45}, {50, 10}, {15, 50}, {49, 30}, {0, 9}};
    for (const auto &b : bursts) {
        for (int w = 0; w < b[0]; w++) {
            int r = this->write(next);
            if (model.size() < 50) {
                ASSERT_EQ(r, 0);
                model.push_back(next);
            } else {
                ASSERT_EQ(r, -2);
            }
            next++;
        }
        for (int r = 0; r < b[1] && !model.empty(); r++) {
            this->read_expect(model.front());
            model.pop_front();
        }
        ASSERT_EQ(q->count.load(), static_cast<int>(model.size()));
        ASSERT_EQ((q->read_index + q->count.load()) % 50, q->write_index);
    }
}

// A written copy survives the caller changing and freeing its record, and a
// read copy survives later writes into the same slot.
TYPED_TEST(Queue, CopiesShareNothingWithTheCaller)
{
    auto *rec = TypeParam::make(3);
    ASSERT_EQ(kavo_data_write(this->queue, rec), 0);
    EXPECT_NE(TypeParam::slot(this->queue, 0)->data, rec->data);
    memset(rec->data, 0xee, rec->size);
    rec->pts = 77.0;
    TypeParam::destroy(rec);

    this->read_expect(3);
    EXPECT_NE(this->out->data, TypeParam::slot(this->queue, 0)->data);
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(this->write(100 + i), 0); // slot 0 is written again last
    TypeParam::expect(this->out, 3);
}

// A read releases what the reader's record held (its payload and its FFmpeg
// buffers) before filling it; the sanitizer build reports any leak.
TYPED_TEST(Queue, ReadReleasesThePreviousContents)
{
    ASSERT_EQ(this->write(5), 0);
    auto *rec = TypeParam::make(9);
    TypeParam::hold_refs(rec);
    ASSERT_EQ(kavo_data_read(this->queue, rec), 0);
    TypeParam::expect(rec, 5);
    TypeParam::expect_refs_after_read(rec, TypeParam::slot(this->queue, 0));
    TypeParam::destroy(rec);
}

TYPED_TEST(Queue, FlushEmptiesAndZeroesSlotTimes)
{
    kavo_data *q = this->queue;
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(this->write(i + 1), 0);
    this->read_expect(1);
    ASSERT_EQ(kavo_data_flush(q), 0);
    EXPECT_EQ(q->count.load(), 0);
    EXPECT_EQ(q->read_index, 0);
    EXPECT_EQ(q->write_index, 0);
    for (int i = 0; i < KAVO_DATA_CAPACITY; i++) {
        EXPECT_EQ(TypeParam::slot(q, i)->pts, 0.0) << i;
        EXPECT_EQ(TypeParam::slot(q, i)->duration, 0.0) << i;
    }
    EXPECT_EQ(kavo_data_read(q, this->out), -2);
    EXPECT_EQ(kavo_data_flush(nullptr), -255);

    // The queue starts over from slot 0.
    ASSERT_EQ(this->write(200), 0);
    ASSERT_EQ(this->write(201), 0);
    EXPECT_EQ(TypeParam::slot(q, 1)->pts, 201 * 0.5);
    this->read_expect(200);
    this->read_expect(201);
}

// A record may carry no payload, but a size without bytes behind it is
// refused before anything is copied.
TYPED_TEST(Queue, RecordsWithoutPayload)
{
    auto *empty = TypeParam::create();
    empty->pts = 4.0;
    ASSERT_EQ(kavo_data_write(this->queue, empty), 0);
    empty->size = 64; // data stays NULL
    EXPECT_EQ(kavo_data_write(this->queue, empty), -255);
    EXPECT_EQ(this->queue->count, 1);
    TypeParam::destroy(empty);

    auto *rec = TypeParam::make(2);
    ASSERT_EQ(kavo_data_read(this->queue, rec), 0);
    EXPECT_EQ(rec->data, nullptr);
    EXPECT_EQ(rec->size, -1);
    EXPECT_EQ(rec->pts, 4.0);
    TypeParam::destroy(rec);
}

// A producer and a consumer on their own threads, each retrying on -2 as
// the decoder stage does; the consumer also polls the unlocked count.
TYPED_TEST(Queue, ProducerAndConsumerThreads)
{
    const int total = 2000;
    std::atomic<int> received{0};
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (int i = 0; i < total && !stop;) {
            int r = this->write(i);
            if (r == 0)
                i++;
            else if (r == -2)
                std::this_thread::yield();
            else
                ADD_FAILURE() << "write " << r;
        }
    });
    std::thread consumer([&] {
        auto *rec = TypeParam::create();
        while (received < total && !stop) {
            int n = kavo_data_count(this->queue);
            EXPECT_GE(n, 0);
            EXPECT_LE(n, 50);
            int r = kavo_data_read(this->queue, rec);
            if (r == -2) {
                std::this_thread::yield();
                continue;
            }
            ASSERT_EQ(r, 0);
            TypeParam::expect(rec, received);
            received++;
        }
        TypeParam::destroy(rec);
    });
    bool finished = kavo_test::wait_until([&] { return received == total; }, 60000);
    stop = true;
    producer.join();
    consumer.join();
    EXPECT_TRUE(finished) << received << " of " << total;
    EXPECT_EQ(this->queue->count, 0);
}

// A read hands the queued payload over: the slot keeps no memory once it
// is read, and neither does a flushed queue; `bytes` follows what is queued.
TYPED_TEST(Queue, ReadHandsThePayloadOverAndKeepsNothing)
{
    kavo_data *q = this->queue;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(this->write(i), 0);
    EXPECT_EQ(kavo_data_bytes(q), payload_size(0) + payload_size(1) + payload_size(2));
    this->read_expect(0);
    EXPECT_EQ(TypeParam::slot(q, 0)->data, nullptr);
    EXPECT_EQ(kavo_data_bytes(q), payload_size(1) + payload_size(2));
    ASSERT_EQ(kavo_data_flush(q), 0);
    EXPECT_EQ(kavo_data_bytes(q), 0);
    for (int i = 0; i < KAVO_DATA_CAPACITY; i++)
        EXPECT_EQ(TypeParam::slot(q, i)->data, nullptr) << i;
    TypeParam::expect(this->out, 0);
}

// The worker's put moves the payload instead of copying it: the record is
// left without one, and the reader gets exactly what was put.
TYPED_TEST(Queue, PutMovesThePayloadIntoTheQueue)
{
    kavo_data *q = this->queue;
    auto *rec = TypeParam::make(4);
    uint8_t *payload = rec->data;
    ASSERT_EQ(kavo_data_put(q, rec), 0);
    EXPECT_EQ(rec->data, nullptr);
    EXPECT_EQ(TypeParam::slot(q, 0)->data, payload);
    EXPECT_EQ(kavo_data_bytes(q), payload_size(4));
    TypeParam::destroy(rec);
    this->read_expect(4);
    EXPECT_EQ(this->out->data, payload);
    EXPECT_EQ(kavo_data_bytes(q), 0);

    // A full queue refuses a put and leaves the record as it was.
    for (int i = 0; i < KAVO_DATA_CAPACITY; i++)
        ASSERT_EQ(this->write(i), 0);
    rec = TypeParam::make(9);
    EXPECT_EQ(kavo_data_put(q, rec), -2);
    TypeParam::expect(rec, 9);
    TypeParam::destroy(rec);
    EXPECT_EQ(kavo_data_put(nullptr, this->out), -255);
    EXPECT_EQ(kavo_data_put(q, nullptr), -255);
}

// The decoder stage queues pictures by reference: a frame whose planes are
// still in its FFmpeg frame moves through put and read as it is, counted
// with its size. A copying write cannot carry it.
TEST(QueueFrames, ReferencedPictureMovesThroughPutAndRead)
{
    kavo_data *q = kavo_data_alloc(0);
    ASSERT_NE(q, nullptr);
    velto_frame *pic = velto_create_frame();
    Frames::hold_refs(pic);
    AVBufferRef *buffer = pic->avframe->buf[0];
    pic->size = 1234;
    pic->pts = 2.5;
    EXPECT_EQ(kavo_data_write(q, pic), -255);
    ASSERT_EQ(kavo_data_put(q, pic), 0);
    EXPECT_EQ(pic->avframe->buf[0], nullptr);
    EXPECT_EQ(kavo_data_bytes(q), 1234);

    velto_frame *out = Frames::make(1);
    ASSERT_EQ(kavo_data_read(q, out), 0);
    EXPECT_EQ(out->data, nullptr);
    EXPECT_EQ(out->avframe->buf[0], buffer);
    EXPECT_EQ(out->size, 1234);
    EXPECT_EQ(out->pts, 2.5);
    EXPECT_EQ(q->frames[0]->avframe->buf[0], nullptr);
    EXPECT_EQ(kavo_data_bytes(q), 0);
    velto_del_frame(out);
    velto_del_frame(pic);
    kavo_data_close(q);
}

TEST(QueueModes, OnlyFramesAndPackets)
{
    EXPECT_EQ(kavo_data_alloc(2), nullptr);
    EXPECT_EQ(kavo_data_alloc(-1), nullptr);
    kavo_data_close(nullptr);
}

// A packet record without an FFmpeg packet still yields one.
TEST(QueuePackets, SourceWithoutFFmpegPacket)
{
    kavo_data *q = kavo_data_alloc(1);
    ASSERT_NE(q, nullptr);
    velto_pkt *pkt = velto_create_pkt();
    av_packet_free(&pkt->avpkt);
    pkt->pts = 1.5;
    EXPECT_EQ(kavo_data_write(q, pkt), 0);
    EXPECT_NE(q->packets[0]->avpkt, nullptr);
    velto_pkt *got = velto_create_pkt();
    EXPECT_EQ(kavo_data_read(q, got), 0);
    EXPECT_NE(got->avpkt, nullptr);
    EXPECT_EQ(got->pts, 1.5);
    velto_del_pkt(got);
    pkt->avpkt = av_packet_alloc();
    velto_del_pkt(pkt);
    kavo_data_close(q);
}

// A writer that waits for room on the attached signal is woken by a read
// and by a flush; it waits on the condition alone, so a missing
// notification would leave it waiting.
TEST(QueueSignal, ReadsAndFlushesWakeAWriterWaitingForRoom)
{
    kavo_data *q = kavo_data_alloc(0);
    kavo_signal *signal = kavo_signal_alloc();
    ASSERT_NE(q, nullptr);
    ASSERT_NE(signal, nullptr);
    kavo_data_set_signal(q, signal);
    velto_frame *out = Frames::create();
    for (const char *how : {"read", "flush"}) {
        SCOPED_TRACE(how);
        for (int i = kavo_data_count(q); i < KAVO_DATA_CAPACITY; i++) {
            velto_frame *f = Frames::make(i);
            ASSERT_EQ(kavo_data_write(q, f), 0);
            Frames::destroy(f);
        }
        std::atomic<bool> waiting{false}, wrote{false};
        std::thread writer([&] {
            {
                std::unique_lock<std::mutex> lock(signal->lock);
                waiting.store(true);
                while (kavo_data_count(q) >= KAVO_DATA_CAPACITY)
                    signal->changed.wait(lock);
            }
            velto_frame *f = Frames::make(99);
            wrote.store(kavo_data_write(q, f) == 0);
            Frames::destroy(f);
        });
        ASSERT_TRUE(kavo_test::wait_until([&] { return waiting.load(); }));
        if (std::string(how) == "read")
            ASSERT_EQ(kavo_data_read(q, out), 0);
        else
            ASSERT_EQ(kavo_data_flush(q), 0);
        bool woke = kavo_test::wait_until([&] { return wrote.load(); });
        if (!woke) {
            kavo_data_flush(q); // release the writer before failing
            kavo_signal_notify(signal);
        }
        writer.join();
        EXPECT_TRUE(woke) << "the writer was not woken";
    }
    // A detached queue notifies nothing and reads as before.
    kavo_data_set_signal(q, nullptr);
    EXPECT_EQ(kavo_data_read(q, out), 0);
    kavo_signal_notify(nullptr);
    Frames::destroy(out);
    kavo_data_close(q);
    kavo_signal_free(signal);
}

} // namespace
