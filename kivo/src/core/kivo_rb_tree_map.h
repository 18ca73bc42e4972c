#pragma once
// kivo::rb_tree_map<K, V>: an ordered map as a red-black tree whose nodes have
// no parent links (left, right, colour, key, value). Changes walk down from
// the root keeping the visited nodes on a fixed 62-entry stack, enough for
// every tree that 32-bit sizes allow; a deeper path raises the capacity
// error. Keys are ordered by default_compare_functor.
#include <cstdint>
#include <new>
#include <utility>

#include "kivo_array.h"

namespace kivo {

namespace hidden {
[[noreturn]] void raise_tree_capacity_error();
[[noreturn]] void raise_tree_missing_key();
}  // namespace hidden

template <class K, class V, class C = default_compare_functor>
class rb_tree_map {
 public:
  static constexpr int max_depth = 62;

  rb_tree_map() noexcept = default;
  rb_tree_map(const rb_tree_map&) = delete;
  rb_tree_map& operator=(const rb_tree_map&) = delete;
  rb_tree_map(rb_tree_map&& o) noexcept : root_(o.root_), size_(o.size_) {
    o.root_ = nullptr;
    o.size_ = 0;
  }
  rb_tree_map& operator=(rb_tree_map&& o) noexcept {
    if (this != &o) {
      clear();
      std::swap(root_, o.root_);
      std::swap(size_, o.size_);
    }
    return *this;
  }
  ~rb_tree_map() { clear(); }

  int32_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // The value under the key, or null when absent.
  template <class Q>
  V* find(const Q& key) noexcept {
    node* n = root_;
    while (n) {
      const int c = C()(key, n->key);
      if (c == 0) return &n->value;
      n = c < 0 ? n->left : n->right;
    }
    return nullptr;
  }
  template <class Q>
  const V* find(const Q& key) const noexcept {
    return const_cast<rb_tree_map*>(this)->find(key);
  }
  // The value under the key; a general exception when absent.
  template <class Q>
  V& at(const Q& key) {
    V* v = find(key);
    if (!v) hidden::raise_tree_missing_key();
    return *v;
  }
  template <class Q>
  const V& at(const Q& key) const {
    return const_cast<rb_tree_map*>(this)->at(key);
  }

  // The value under the key, inserting the key with a default value first
  // when it is absent.
  V& operator[](const K& key) {
    node* path[max_depth];
    bool right[max_depth];
    int depth = 0;
    for (node* cur = root_; cur;) {
      const int c = C()(key, cur->key);
      if (c == 0) return cur->value;
      if (depth == max_depth) hidden::raise_tree_capacity_error();
      path[depth] = cur;
      right[depth] = c > 0;
      ++depth;
      cur = c < 0 ? cur->left : cur->right;
    }
    node* fresh = make_node(key);
    ++size_;
    if (depth == 0) {
      root_ = fresh;
      root_->colour = black;
      return fresh->value;
    }
    link(path[depth - 1], right[depth - 1], fresh);
    // Rebalance; path[k - 1] is the parent of the red node x.
    node* x = fresh;
    int k = depth;
    while (k >= 1 && path[k - 1]->colour == red) {
      node* p = path[k - 1];
      node* g = path[k - 2];  // a red parent is never the root
      const bool p_right = right[k - 2];
      node* uncle = p_right ? g->left : g->right;
      if (uncle && uncle->colour == red) {
        p->colour = black;
        uncle->colour = black;
        g->colour = red;
        x = g;
        k -= 2;
        continue;
      }
      if (right[k - 1] != p_right) {
        // Inner grandchild: turn it into an outer one.
        node* top = p_right ? rotate_right(p) : rotate_left(p);
        link(g, p_right, top);
        p = top;
      }
      node* top = p_right ? rotate_left(g) : rotate_right(g);
      p->colour = black;
      g->colour = red;
      if (k >= 3)
        link(path[k - 3], right[k - 3], top);
      else
        root_ = top;
      break;
    }
    (void)x;
    root_->colour = black;
    return fresh->value;
  }

  // Frees every node (keys and values destroyed by their own rules).
  void clear() noexcept {
    node* cur = root_;
    while (cur) {
      if (cur->left) {
        node* l = cur->left;
        cur->left = l->right;
        l->right = cur;
        cur = l;
      } else {
        node* next = cur->right;
        free_node(cur);
        cur = next;
      }
    }
    root_ = nullptr;
    size_ = 0;
  }

  // Calls f(key, value) for every entry in key order.
  template <class F>
  void for_each(F&& f) const {
    const node* stack[max_depth + 1];
    int top = 0;
    const node* cur = root_;
    while (cur || top > 0) {
      while (cur) {
        stack[top++] = cur;
        cur = cur->left;
      }
      cur = stack[--top];
      f(cur->key, cur->value);
      cur = cur->right;
    }
  }

  // Checks the red-black rules; returns the black height or -1 (for tests).
  int check() const noexcept { return root_ && root_->colour == red ? -1 : black_height(root_); }

 private:
  static constexpr int32_t black = 0, red = 1;
  struct node {
    node* left;
    node* right;
    int32_t colour;
    K key;
    V value;
  };

  // Nodes live in blocks of the foundation heap, zero-filled when freed like
  // every other container storage.
  static node* make_node(const K& key) {
    void* block = hidden::allocate(sizeof(node));
    try {
      return new (block) node{nullptr, nullptr, red, key, V()};
    } catch (...) {
      hidden::free_block(block, sizeof(node));
      throw;
    }
  }
  static void free_node(node* n) noexcept {
    n->~node();
    hidden::wipe_and_free(n, sizeof(node));
  }

  static void link(node* parent, bool as_right, node* child) noexcept { (as_right ? parent->right : parent->left) = child; }
  static node* rotate_left(node* n) noexcept {
    node* r = n->right;
    n->right = r->left;
    r->left = n;
    return r;
  }
  static node* rotate_right(node* n) noexcept {
    node* l = n->left;
    n->left = l->right;
    l->right = n;
    return l;
  }
  int black_height(const node* n) const noexcept {
    if (!n) return 1;
    if (n->colour == red && ((n->left && n->left->colour == red) || (n->right && n->right->colour == red))) return -1;
    if (n->left && C()(n->left->key, n->key) >= 0) return -1;
    if (n->right && C()(n->key, n->right->key) >= 0) return -1;
    const int l = black_height(n->left), r = black_height(n->right);
    if (l < 0 || r < 0 || l != r) return -1;
    return l + (n->colour == black ? 1 : 0);
  }

  node* root_ = nullptr;
  int32_t size_ = 0;
};

}  // namespace kivo
